#include "tests/support/NotifySocket.h"

#include <fcntl.h>
#include <poll.h>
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
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  reader_ = std::thread([this] { Run(); });
}

TNotifySocket::~TNotifySocket() {
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  reader_.join();
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void TNotifySocket::Run() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mutex_);
      messages_.emplace_back(buf, static_cast<std::size_t>(n));
      arrived_.notify_all();
    }
  }
}

std::vector<std::string> TNotifySocket::Messages() const {
  std::lock_guard<std::mutex> g(mutex_);
  return messages_;
}

bool TNotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
}

int TNotifySocket::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(mutex_);
  return CountLocked(text);
}

int TNotifySocket::CountLocked(const std::string& text) const {
  int n = 0;
  for (const auto& m : messages_) n += CountOccurrences(m, text);
  return n;
}
