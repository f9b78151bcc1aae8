// tolvanecfg: the settings program's entry.
#include <QApplication>

#include "common/clientsettings.h"
#include "platform/audio/AudioDevices.h"
#include "platform/system/SystemInfo.h"
#include "settings/frmsettings.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // The window's caption stays its own; the title names the program.
  QApplication::setApplicationName(QStringLiteral("Ordwyn Client Settings"));
  Settings.AppFolder = ApplicationFolder();
  LoadDefaultSettings(TSettingsProgram::SettingsProgram);
  TForm1 form(EnumerateAudioDevices);
  form.show();
  return app.exec();
}
