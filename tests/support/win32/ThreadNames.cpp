/*
 * Reads a thread's description through GetThreadDescription, found at run time, and reports no
 * length limit (npos). An empty result means the function, the thread or a description was
 * unavailable.
 */
#include "tests/support/ThreadNames.h"

#include <windows.h>

#include "platform/system/win32/WideText.h"

namespace {
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
}

std::string SystemThreadName(uint32_t threadId) {
  // Looked up as the code under test looks up its counterpart.
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return {};
  const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (!thread) return {};
  std::string name;
  PWSTR text = nullptr;
  // The text is converted to UTF-8, then freed with LocalFree as the function's result requires.
  if (SUCCEEDED(get(thread, &text)) && text) {
    name = Utf8FromWide(std::wstring(text));
    ::LocalFree(text);
  }
  ::CloseHandle(thread);
  return name;
}

std::size_t SystemThreadNameLimit() {
  return std::string::npos;
}
