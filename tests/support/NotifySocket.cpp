#include "tests/support/NotifySocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/Daemon.h"

TNotifySocket::TNotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

TNotifySocket::~TNotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void TNotifySocket::Drain() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    messages_.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

const std::vector<std::string>& TNotifySocket::Messages() {
  Drain();
  return messages_;
}

bool TNotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Count(text) > 0; }, timeout);
}

int TNotifySocket::Count(const std::string& text) {
  int n = 0;
  for (const auto& m : Messages()) n += CountOccurrences(m, text);
  return n;
}
