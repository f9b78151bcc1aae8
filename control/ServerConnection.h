#pragma once
// The server connection as the connection monitor and its command session
// share it: the TCP client, and the lock that keeps every frame whole while
// both write on it (the monitor's keep-alive, the session's answers).
//
// Threads: Send and SendIf from any thread; Client() gives the TCP client,
// whose own rules apply (one reader; Connected and Disconnect from anywhere).
// Send and SendIf throw TcpError when the frame cannot be written.
#include <functional>
#include <mutex>
#include <string_view>

class TcpClient;

class ServerConnection {
 public:
  // `client` must outlive the connection.
  explicit ServerConnection(TcpClient& client) : client_(client) {}
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  TcpClient& Client() { return client_; }

  void Send(std::string_view payload);
  // Takes the write lock, then sends only if `stillWanted` (asked under the
  // lock) says so: what it looks at cannot change between the look and the
  // write for a writer that sets it before sending. False when not sent.
  bool SendIf(const std::function<bool()>& stillWanted, std::string_view payload);

 private:
  TcpClient& client_;
  std::mutex writeLock_;
};
