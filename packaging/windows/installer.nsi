; The Windows edition's installer: tolvane.exe and tolvanecfg.exe in one
; folder, the service registered and started. Built on Linux by makensis:
;
;   makensis -DVERSION=3.1 -DTOLVANE=tolvane.exe -DTOLVANECFG=tolvanecfg.exe \
;            -DOUTFILE=ordwyn-client-3.1-win64-setup.exe installer.nsi
;
; An upgrade keeps what the site stored (tolvane.ini, sounds\, logs\): only the
; programs are replaced. The uninstaller removes the service, the programs and
; our registrations, and leaves those three behind for a reinstall; the folder
; goes only when nothing is left in it.
Unicode true
Target amd64-unicode

!include "LogicLib.nsh"

!ifndef VERSION | TOLVANE | TOLVANECFG | OUTFILE
  !error "define VERSION, TOLVANE, TOLVANECFG and OUTFILE"
!endif

!define SERVICE "OrdwynClient"
!define PRODUCT "Ordwyn Client"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\Eventlog\Application\Ordwyn Client Service"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An upgrade goes where the last installation went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Ordwyn"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  ; InstallDirRegKey reads before the view is set: read the 64-bit key again.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Stops the service if it runs, and waits until it has let go of its program.
!macro StopService
  nsExec::ExecToLog 'net stop ${SERVICE}'
  Pop $0
!macroend

Section "${PRODUCT}"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\tolvane.exe"
    DetailPrint "Stopping the running service for the upgrade"
    !insertmacro StopService
  ${EndIf}
  File "/oname=tolvane.exe" "${TOLVANE}"
  File "/oname=tolvanecfg.exe" "${TOLVANECFG}"
  ; Made here so that the service finds them; an upgrade leaves their content alone.
  CreateDirectory "$INSTDIR\sounds"
  CreateDirectory "$INSTDIR\logs"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Ordwyn Service Settings.lnk" "$INSTDIR\tolvanecfg.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Ordwyn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tolvanecfg.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The program registers itself (own process, automatic start, its quoted
  ; path); on an upgrade the registration is pointed at it again.
  DetailPrint "Registering the service ${SERVICE}"
  nsExec::ExecToLog '"$INSTDIR\tolvane.exe" -install /silent'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be registered ($0)"
    SetErrorLevel 2
    IfSilent +2
      MessageBox MB_ICONSTOP "The service ${SERVICE} could not be registered ($0)."
    Abort "The service could not be registered"
  ${EndIf}
  DetailPrint "Starting the service ${SERVICE}"
  nsExec::ExecToLog 'net start ${SERVICE}'
  Pop $0
  ; A busy machine can keep the service manager waiting past its start
  ; time-out once; a second request usually finds the program ready.
  ${If} $0 != 0
    Sleep 3000
    nsExec::ExecToLog 'net start ${SERVICE}'
    Pop $0
  ${EndIf}
  ; Not fatal: the service starts with Windows; its log says why it did not now.
  ${If} $0 != 0
    DetailPrint "The service did not start now ($0); it starts with Windows"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Stops the service, waits for it, and removes its registration.
  ${If} ${FileExists} "$INSTDIR\tolvane.exe"
    nsExec::ExecToLog '"$INSTDIR\tolvane.exe" -uninstall /silent'
    Pop $0
    ${If} $0 != 0
      ; A program that cannot remove its service (damaged, half removed):
      ; the service manager can still.
      !insertmacro StopService
      nsExec::ExecToLog 'sc delete ${SERVICE}'
      Pop $0
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\tolvane.exe"
  Delete "$INSTDIR\tolvanecfg.exe"
  Delete "$SMPROGRAMS\${PRODUCT}\Ordwyn Service Settings.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; The site's settings, sound files and logs stay; empty folders go.
  RMDir "$INSTDIR\sounds"
  RMDir "$INSTDIR\logs"
  RMDir "$INSTDIR"
SectionEnd
