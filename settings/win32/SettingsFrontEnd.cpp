// The Windows front end: the native dialog. tolvanecfg is a console program,
// so that cmd, PowerShell and an SSH session wait for its command-line modes
// and see their output and exit status; the window lets go of a console that
// Windows made for it alone (a start from Explorer or a shortcut).
#include "settings/SettingsFrontEnd.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>

#include "platform/system/win32/WideText.h"
#include "settings/win32/SettingsDialog.h"

namespace {
// Device names are UTF-8 ("Speakers (Realtek® Audio)"): the console shows
// them as such while the program runs and gets its own code page back after.
class Utf8Console {
 public:
  Utf8Console() : saved_(GetConsoleOutputCP()) {
    if (saved_ != 0 && saved_ != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
  }
  ~Utf8Console() {
    if (saved_ != 0 && saved_ != CP_UTF8) SetConsoleOutputCP(saved_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT saved_;
};

struct LocalDeleter {
  void operator()(LPWSTR* p) const { LocalFree(p); }
};
}  // namespace

std::vector<std::string> ProgramArguments(int, char*[]) {
  static const Utf8Console console;
  // argv holds the arguments in the ANSI code page, which loses what it
  // cannot represent; the wide command line has them whole.
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalDeleter> args(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> result;
  for (int i = 1; args && i < count; ++i) result.push_back(Utf8FromWide(args.get()[i]));
  return result;
}

int RunSettingsWindow(int, char*[], const AudioDeviceSource& devices) {
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();
  // The layout scales with the font; Windows must not blur it by scaling again.
  SetProcessDPIAware();
  SettingsDialog dialog(devices);
  dialog.Show();
  return dialog.RunMessages();
}
