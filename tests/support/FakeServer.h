#pragma once
// A scripted stand-in for the central server on 127.0.0.1: it accepts the
// client's connections one after another, records every frame the client
// sends with its arrival time, and sends frames or raw bytes on request.
//
// Threads: the test thread calls everything; one reader thread of its own
// accepts and reads. Send* throw TcpError when no client is connected.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/TcpClient.h"

class FakeServer {
 public:
  struct Frame {
    std::string payload;
    std::chrono::steady_clock::time_point at;
    int connection;  // 1 for the first accepted connection
  };

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;

  int Port() const { return port_; }
  // Waits until `n` connections have been accepted in all.
  bool WaitConnections(int n, std::chrono::milliseconds timeout);
  int Connections() const;
  std::chrono::steady_clock::time_point ConnectedAt(int connection) const;
  // Waits until the current connection has ended (read met its close or failed).
  bool WaitDisconnected(std::chrono::milliseconds timeout);

  void Send(std::string_view payload);
  void SendRaw(std::string_view bytes);
  // Closes the current connection (orderly).
  void CloseConnection();

  std::vector<Frame> Frames() const;
  // Waits until `count` frames satisfy `pred`; returns them all.
  std::vector<Frame> WaitFrames(const std::function<bool(const Frame&)>& pred, int count,
                                std::chrono::milliseconds timeout) const;
  // Waits until at least `count` frames have arrived in all.
  bool WaitFrameCount(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Run();

  TcpListener listener_;
  TcpStream stream_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<std::chrono::steady_clock::time_point> connectedAt_;
  bool connected_ = false;
  bool stop_ = false;
  std::mutex writeLock_;
  std::thread reader_;
};
