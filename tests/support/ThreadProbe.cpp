#include "tests/support/ThreadProbe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

// The state letter of /proc/self/task/<tid>/stat ('R' running, 'S' asleep in
// an interruptible wait, ...); 0 when it cannot be read.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name in parentheses may hold spaces: the state follows the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

void ThreadProbe::Mark() {
  tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
}

bool ThreadProbe::WaitBlocked(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t tid = tid_.load();
    if (tid != 0 && ThreadState(tid) == 'S') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Polled finely: the state is only there to be read, nothing announces it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
