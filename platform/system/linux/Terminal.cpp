/*
 * Linux helpers that tell whether standard error is a terminal or systemd started the process, and
 * that write text to standard error.
 */
#include "platform/system/Terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool StartedByServiceManager() {
  return std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
}

void WriteStandardError(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // An interrupted write is retried; partial writes advance through the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal only costs the echo
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
