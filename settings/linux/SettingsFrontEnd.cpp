// The Linux front end: the Qt window.
#include "settings/SettingsFrontEnd.h"

#include <QApplication>

#include "settings/SettingsWindow.h"

std::vector<std::string> ProgramArguments(int argc, char* argv[]) {
  // Linux hands programs their arguments as the terminal typed them, UTF-8.
  return {argv + 1, argv + argc};
}

int RunSettingsWindow(int argc, char* argv[], const AudioDeviceSource& devices) {
  QApplication app(argc, argv);
  // The window's caption stays its own; the title names the program.
  QApplication::setApplicationName(QStringLiteral("Ordwyn Client Settings"));
  SettingsWindow window(devices);
  window.show();
  return app.exec();
}
