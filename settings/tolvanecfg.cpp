// tolvanecfg: the settings program's entry. The command-line modes are decided
// before any Qt object exists, so they run without a display.
#include <QApplication>
#include <iostream>

#include "common/ClientSettings.h"
#include "platform/audio/AudioDevices.h"
#include "platform/system/SystemInfo.h"
#include "settings/SettingsCommandLine.h"
#include "settings/SettingsWindow.h"

int main(int argc, char* argv[]) {
  Settings.AppFolder = ApplicationFolder();
  LoadDefaultSettings(ProgramKind::SettingsProgram);
  if (auto status = RunSettingsCommandLine({argv + 1, argv + argc}, EnumerateAudioDevices,
                                           std::cout, std::cerr))
    return *status;

  QApplication app(argc, argv);
  // The window's caption stays its own; the title names the program.
  QApplication::setApplicationName(QStringLiteral("Ordwyn Client Settings"));
  SettingsWindow window(EnumerateAudioDevices);
  window.show();
  return app.exec();
}
