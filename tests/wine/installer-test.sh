#!/usr/bin/env bash
# The installer, silently under Wine in a private prefix: it puts both
# programs into "C:\Program Files\Ordwyn Client", registers the service and
# starts it; run again as an upgrade it keeps tolvane.ini, sounds\ and logs\;
# the silent uninstaller stops and removes the service and the programs and
# leaves the site's files.
#
#   tests/wine/installer-test.sh SETUP_EXE SERVICECONTROL_EXE
set -euo pipefail
setup=$(realpath "$1")
control=$(realpath "$2")
. "$(dirname "$0")/wine-prefix.sh"
uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrdwynClient'
# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}

step "silent install"
wine "$setup" /S || fail "the installer exited $?"
[ -f "$app/tolvane.exe" ] && [ -f "$app/tolvanecfg.exe" ] && [ -f "$app/uninstall.exe" ] ||
  fail "programs missing in $app"
cmp -s "$app/tolvane.exe" "$(dirname "$setup")/service/tolvane.exe" 2>/dev/null ||
  [ ! -f "$(dirname "$setup")/service/tolvane.exe" ] || fail "tolvane.exe is not the one built"
reg=$(w reg query "$registration") || fail "the service is not registered"
grep -qF "\"$winexe\"" <<<"$reg" || fail "image path: $reg"
grep -Eq 'Start +REG_DWORD +0x2$' <<<"$reg" || fail "not automatic start: $reg"
w reg query "$uninstallKey" | grep -qF "uninstall.exe" || fail "no Add/Remove Programs entry"
ctl wait "$service" RUNNING 90 || fail "the installer did not start the service"
within 100 test -s "$app/tolvane.ini" || fail "the running service wrote no tolvane.ini"

step "the site's files, then an upgrade over the running service"
printf '[Main]\r\nServerIP=198.51.100.4\r\nServerPort=17350\r\nRealTimeAudio=0\r\nEnableRTP=0\r\n' \
  >"$app/tolvane.ini"
printf 'ID3 site sound' >"$app/sounds/bell.mp3"
printf 'kept\r\n' >"$app/logs/2020-01-01 00.00.00.log"
wine "$setup" /S || fail "the upgrade exited $?"
ctl wait "$service" RUNNING 90 || fail "the service did not run again after the upgrade"
grep -q 'ServerIP=198.51.100.4' "$app/tolvane.ini" || fail "the upgrade lost tolvane.ini"
[ "$(cat "$app/sounds/bell.mp3")" = "ID3 site sound" ] || fail "the upgrade lost sounds\\"
[ -f "$app/logs/2020-01-01 00.00.00.log" ] || fail "the upgrade lost logs\\"

step "silent uninstall"
wine "$app/uninstall.exe" /S || fail "the uninstaller exited $?"
# The uninstaller runs on from a copy of itself: wait for its work.
within 300 test ! -e "$app/uninstall.exe" || fail "the uninstaller did not finish"
if w reg query "$registration" >/dev/null; then fail "the service is still registered"; fi
if w reg query "$uninstallKey" >/dev/null; then fail "the Add/Remove Programs entry is left"; fi
[ ! -e "$app/tolvane.exe" ] && [ ! -e "$app/tolvanecfg.exe" ] || fail "programs left behind"
grep -q 'ServerIP=198.51.100.4' "$app/tolvane.ini" || fail "the uninstaller took tolvane.ini"
[ -f "$app/sounds/bell.mp3" ] || fail "the uninstaller took sounds\\"
[ -f "$app/logs/2020-01-01 00.00.00.log" ] || fail "the uninstaller took logs\\"
echo "PASS"
