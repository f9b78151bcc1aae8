#pragma once
// The connection monitor: owns the life of the TCP connection to the server.
// It connects, creates one command session per connection, tests the
// connection and sends the keep-alive every turn, and when the connection is
// lost ends the session, tells its host to stop every multicast receiver and
// connects again.
//
// Threads: the service thread calls CreateIt, Start, Terminate, WaitFor and
// destroys the monitor (after disconnecting the TCP client, so that the
// session's blocked read returns). Execute runs on the monitor's own thread
// and catches everything; nothing here throws to the owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/thread/Thread.h"

class ClientHost;
class TcpClient;
class CommandSession;

// Serialises every frame written on the server connection: the keep-alive of
// the monitor and the answers of the session.
extern std::mutex ConnectionWriteLock;

class ConnectionMonitor : public Thread {
 public:
  // Created, not started: the owner starts it. `phost` and `pclient` (the
  // service's TCP client) must outlive the monitor.
  static std::unique_ptr<ConnectionMonitor> CreateIt(ClientHost& phost, TcpClient& pclient);
  ~ConnectionMonitor() override;

  bool stopped() const { return lstopped; }

 protected:
  void Execute() override;

 private:
  ConnectionMonitor(ClientHost& phost, TcpClient& pclient);
  void TTerminate();
  void PingServer();
  void TryConnect();
  // Ends, waits for and releases the session; the host stops multicast.
  void DropSession();

  std::atomic<bool> lstopped{false};
  std::unique_ptr<CommandSession> lsession;
  ClientHost& lhost;
  TcpClient& lclient;
};
