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

std::vector<std::string> TNotifySocket::Statuses() {
  std::vector<std::string> statuses;
  for (const auto& m : Messages()) {
    for (std::size_t at = 0; at < m.size();) {
      std::size_t end = m.find('\n', at);
      if (end == std::string::npos) end = m.size();
      if (m.compare(at, 7, "STATUS=") == 0) statuses.push_back(m.substr(at + 7, end - at - 7));
      at = end + 1;
    }
  }
  return statuses;
}

std::string TNotifySocket::LastStatus() {
  auto statuses = Statuses();
  return statuses.empty() ? std::string() : statuses.back();
}

bool TNotifySocket::WaitForStatus(const std::vector<std::string>& parts, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        const std::string last = LastStatus();
        for (const auto& p : parts)
          if (last.find(p) == std::string::npos) return false;
        return true;
      },
      timeout);
}
