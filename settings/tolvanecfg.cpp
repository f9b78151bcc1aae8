// tolvanecfg: the settings program's entry. The command-line modes are decided
// before the window's toolkit is started, so they run without a display.
#include <iostream>

#include "common/ClientSettings.h"
#include "platform/audio/AudioDevices.h"
#include "platform/system/SystemInfo.h"
#include "settings/SettingsCommandLine.h"
#include "settings/SettingsFrontEnd.h"

int main(int argc, char* argv[]) {
  Settings.AppFolder = ApplicationFolder();
  LoadDefaultSettings(ProgramKind::SettingsProgram);
  if (auto status = RunSettingsCommandLine(ProgramArguments(argc, argv), EnumerateAudioDevices,
                                           std::cout, std::cerr))
    return *status;
  return RunSettingsWindow(argc, argv, EnumerateAudioDevices);
}
