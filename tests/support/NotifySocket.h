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

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  const std::string& Path() const { return path_; }
  // Every message received so far (each may hold several lines).
  std::vector<std::string> Messages() const;
  // Waits until a message contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  int Count(const std::string& text) const;
  // The text of the last STATUS= line received ("" before any), and every one in order.
  std::string LastStatus() const;
  std::vector<std::string> Statuses() const;
  // Waits until the last status holds every one of `parts`.
  bool WaitForStatus(const std::vector<std::string>& parts, std::chrono::milliseconds timeout);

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
