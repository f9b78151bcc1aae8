#pragma once
// A stand-in for systemd's notification socket: point NOTIFY_SOCKET at Path()
// and read what the daemon reports (READY=1, STATUS=..., WATCHDOG=1, STOPPING=1).
#include <chrono>
#include <string>
#include <vector>

class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path);
  ~TNotifySocket();
  const std::string& Path() const { return path_; }
  // Every message received so far (each may hold several lines).
  const std::vector<std::string>& Messages();
  // Waits until a message contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  int Count(const std::string& text);
  // The text of the last STATUS= line received ("" before any), and every one in order.
  std::string LastStatus();
  std::vector<std::string> Statuses();
  // Waits until the last status holds every one of `parts`.
  bool WaitForStatus(const std::vector<std::string>& parts, std::chrono::milliseconds timeout);

 private:
  void Drain();
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};
