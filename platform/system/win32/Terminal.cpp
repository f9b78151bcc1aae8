#include "platform/system/Terminal.h"

#include <windows.h>
// tlhelp32.h needs windows.h before it.
#include <tlhelp32.h>

#include "platform/system/win32/WideText.h"

namespace {
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// The image name of our parent process, lower case; empty when unknown.
std::wstring ParentImageName() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  std::wstring name;
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap, &entry); parent && ok; ok = ::Process32NextW(snap, &entry))
    if (entry.th32ProcessID == parent) name = entry.szExeFile;
  ::CloseHandle(snap);
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name;
}
}  // namespace

bool StandardErrorIsTerminal() {
  return IsConsole(::GetStdHandle(STD_ERROR_HANDLE));
}

bool StartedByServiceManager() {
  // The service control manager (services.exe) starts every service process.
  static const bool started = [] {
    const std::wstring parent = ParentImageName();
    return parent == L"services.exe" ||
           (parent.size() > 13 && parent.compare(parent.size() - 13, 13, L"\\services.exe") == 0);
  }();
  return started;
}

void WriteStandardError(const std::string& text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (IsConsole(h)) {
    // The console shows UTF-16 correctly whatever its code page.
    const std::wstring wide = WideFromUtf8(text);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0)
      return;  // a closed pipe only costs the echo
    p += n;
    left -= n;
  }
}
