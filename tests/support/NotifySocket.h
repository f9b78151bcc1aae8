#pragma once
// A stand-in for systemd's notification socket: point NOTIFY_SOCKET at Path()
// and read what the daemon reports (READY=1, STATUS=..., WATCHDOG=1, STOPPING=1).
// Like systemd it reads every message as it arrives (on a thread of its own),
// so the daemon's notifications never wait for a full socket queue.
//
// Threads: everything from any thread; the reader is joined by the destructor.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path);
  ~TNotifySocket();
  TNotifySocket(const TNotifySocket&) = delete;
  const std::string& Path() const { return path_; }
  // Every message received so far (each may hold several lines).
  std::vector<std::string> Messages() const;
  // Waits until a message contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  int Count(const std::string& text) const;

 private:
  void Run();
  int CountLocked(const std::string& text) const;
  std::string path_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
  std::thread reader_;
};
