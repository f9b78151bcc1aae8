/*
 * Mirrors log lines to standard error when the daemon runs on a terminal, and prints a setup hint
 * when no server address is set. Echoing is decided once, from standard error being a terminal and
 * the process not being started by the service manager.
 */
#include "common/TerminalEcho.h"

#include <filesystem>

#include "common/ClientSettings.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Terminal.h"

bool TerminalEchoActive() {
  static const bool active = StandardErrorIsTerminal() && !StartedByServiceManager();
  return active;
}

void EchoLogLine(const std::string& line) {
  if (!TerminalEchoActive()) return;
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
  WriteStandardError(text + "\n");
}

void HintWhenNoServer() {
  if (!TerminalEchoActive() || !Settings.ServerIP.get().empty()) return;
  const std::string appFolder = Settings.AppFolder.get();
  const std::string exeFolder =
      std::filesystem::path(ExecutablePath()).parent_path().string() + "/";
  // tolvanecfg works on its own folder unless told otherwise.
  std::error_code ec;
  // Prefers the tool beside this executable, else the bare name; an error from exists counts as
  // absent.
  const std::string program = std::filesystem::exists(exeFolder + "tolvanecfg", ec)
                                  ? exeFolder + "tolvanecfg"
                                  : "tolvanecfg";
  // The folder variable is only added when the settings folder differs from the executable's.
  const std::string cfg =
      (appFolder == exeFolder ? "" : "ORDWYN_APPFOLDER=" + appFolder + " ") + program;
  WriteStandardError(
      "tolvane: no server is set (ServerIP in " + SettingsFilePath() +
      " is empty), so it will not connect.\n"
      "  Point it at your server:  " +
      cfg +
      " --set ServerIP=ADDRESS [ServerPort=PORT]\n"
      "  Or try it out: run `tolvanesim` in another terminal and set ServerIP=127.0.0.1.\n"
      "  The daemon picks up the change within a second.\n");
}
