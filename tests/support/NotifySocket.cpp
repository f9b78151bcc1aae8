/*
 * Receives datagrams on a Unix socket at the given path, as the daemon's notifications arrive. A
 * reader thread polls the socket and a stop pipe, appends each datagram as one message under
 * mutex_, and signals arrived_. The queries copy or scan messages_ under the same mutex. Status
 * queries split each message into lines. The destructor wakes the reader through the pipe, joins
 * it, and removes the socket file.
 */
#include "tests/support/NotifySocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/Daemon.h"

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  // The socket is non-blocking so that the inner recv loop drains the queue and ends with EAGAIN
  // instead of blocking.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // If the pipe cannot be made, both ends stay at -1, and the destructor skips the wake-up write.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  reader_ = std::thread([this] { Run(); });
}

NotifySocket::~NotifySocket() {
  // One byte makes the stop pipe readable, which wakes poll so that Run returns.
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  reader_.join();
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void NotifySocket::Run() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Poll errors such as EINTR are retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before the socket, so datagrams still queued at shutdown are not
    // read.
    if (fds[1].revents) return;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Each recv returns one datagram, which becomes one message. A zero or negative return, such
      // as EAGAIN once the queue is empty, goes back to poll.
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mutex_);
      messages_.emplace_back(buf, static_cast<std::size_t>(n));
      arrived_.notify_all();
    }
  }
}

std::vector<std::string> NotifySocket::Messages() const {
  std::lock_guard<std::mutex> g(mutex_);
  return messages_;
}

bool NotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
}

int NotifySocket::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(mutex_);
  return CountLocked(text);
}

int NotifySocket::CountLocked(const std::string& text) const {
  int n = 0;
  // Occurrences are summed over all messages. For example, two messages each holding "WATCHDOG=1"
  // give 2.
  for (const auto& m : messages_) n += CountOccurrences(m, text);
  return n;
}

std::vector<std::string> NotifySocket::Statuses() const {
  std::vector<std::string> statuses;
  for (const auto& m : Messages()) {
    // Each message is split at newlines, and STATUS= counts only at the start of a line. For
    // example, "READY=1\nSTATUS=up" yields "up".
    for (std::size_t at = 0; at < m.size();) {
      std::size_t end = m.find('\n', at);
      if (end == std::string::npos) end = m.size();
      if (m.compare(at, 7, "STATUS=") == 0) statuses.push_back(m.substr(at + 7, end - at - 7));
      at = end + 1;
    }
  }
  return statuses;
}

std::string NotifySocket::LastStatus() const {
  auto statuses = Statuses();
  return statuses.empty() ? std::string() : statuses.back();
}

bool NotifySocket::WaitForStatus(const std::vector<std::string>& parts,
                                 std::chrono::milliseconds timeout) {
  // WaitUntil rechecks the last status until every part appears in it. An empty parts list
  // succeeds at once, even before any status arrives.
  return WaitUntil(
      [&] {
        const std::string last = LastStatus();
        for (const auto& p : parts)
          if (last.find(p) == std::string::npos) return false;
        return true;
      },
      timeout);
}
