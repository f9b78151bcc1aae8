#pragma once
// Lets a test know that another thread has reached a blocking call (a read,
// a write on a full connection, a condition wait) instead of guessing with a
// sleep: the watched thread calls Mark() just before the call, and the test
// waits until the kernel reports that thread asleep.
//
// Threads: Mark on the watched thread, once; WaitBlocked from any other.
// Linux only (it reads /proc/self/task). Nothing here throws.
#include <sys/types.h>

#include <atomic>
#include <chrono>

class ThreadProbe {
 public:
  // Names the calling thread as the one watched.
  void Mark();
  // Waits until the thread has marked itself and sleeps in the kernel; false
  // when that does not happen within `timeout`.
  bool WaitBlocked(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<pid_t> tid_{0};
};
