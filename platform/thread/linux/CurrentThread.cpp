#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread/Thread.h"

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; longer names are refused whole.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void SetCurrentThreadPriority(ThreadPriority priority) {
  int nice = 0;
  switch (priority) {
    case ThreadPriority::Normal:
      return;
    case ThreadPriority::AboveNormal:
      nice = -2;
      break;
    case ThreadPriority::Higher:
      nice = -4;
      break;
    case ThreadPriority::TimeCritical: {
      sched_param param{};
      param.sched_priority = TimeCriticalRealtimePriority;
      // Threads it starts inherit it: those are a sound library's own (the
      // sound server client's I/O thread), on the same path to the speaker.
      if (::sched_setscheduler(0, SCHED_RR, &param) == 0) return;
      nice = -10;
      break;
    }
  }
  // Needs CAP_SYS_NICE; without it the thread keeps the normal priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), nice);
}

// Linux waits to the microsecond already.
HighResolutionWaits::HighResolutionWaits() = default;
HighResolutionWaits::~HighResolutionWaits() = default;
