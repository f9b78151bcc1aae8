#include "platform/thread/Thread.h"

// clang-format off
// timeapi.h needs windows.h before it.
#include <windows.h>
#include <timeapi.h>
// clang-format on

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(::GetCurrentThreadId());
}

namespace {
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Windows 10 1607 and later name threads; on an older one the name is left
// out rather than the program refused, so it is looked up at run time.
SetDescription FindSetDescription() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  return reinterpret_cast<SetDescription>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")));
}
}  // namespace

void SetCurrentThreadName(const std::string& name) {
  static const SetDescription setDescription = FindSetDescription();
  if (!setDescription) return;
  // Our thread names are ASCII (a job and an address).
  std::wstring wide(name.begin(), name.end());
  setDescription(::GetCurrentThread(), wide.c_str());
}

void SetCurrentThreadPriority(ThreadPriority priority) {
  int level = THREAD_PRIORITY_NORMAL;
  switch (priority) {
    case ThreadPriority::Normal:
      return;
    case ThreadPriority::AboveNormal:
      level = THREAD_PRIORITY_ABOVE_NORMAL;
      break;
    case ThreadPriority::Higher:
      level = THREAD_PRIORITY_HIGHEST;
      break;
    case ThreadPriority::TimeCritical:
      level = THREAD_PRIORITY_TIME_CRITICAL;
      break;
  }
  // A refusal leaves the thread at its priority; it still runs.
  ::SetThreadPriority(::GetCurrentThread(), level);
}

// The system counts the requests and keeps the finest one asked for until
// the last is withdrawn.
HighResolutionWaits::HighResolutionWaits() {
  ::timeBeginPeriod(1);
}

HighResolutionWaits::~HighResolutionWaits() {
  ::timeEndPeriod(1);
}
