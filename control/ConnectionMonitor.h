#pragma once
// The connection monitor: owns the life of the TCP connection to the server.
// It connects, creates one command session per connection, tests the
// connection and sends the keep-alive every turn, and when the connection is
// lost ends the session, tells its host to stop every multicast receiver and
// connects again.
//
// Threads: the service thread calls Create, Start, Terminate, WaitFor and
// destroys the monitor (after disconnecting the TCP client, so that the
// session's blocked read returns). Execute runs on the monitor's own thread
// and catches what it can handle; nothing here throws to the owner.
#include <atomic>
#include <memory>

#include "control/ServerConnection.h"
#include "platform/thread/Thread.h"

class ClientHost;
class TcpClient;
class CommandSession;

class ConnectionMonitor : public Thread {
 public:
  // Created, not started: the owner starts it. `host` and `client` (the
  // service's TCP client) must outlive the monitor.
  static std::unique_ptr<ConnectionMonitor> Create(ClientHost& host, TcpClient& client);
  ~ConnectionMonitor() override;

  bool Stopped() const { return stopped_; }

 protected:
  void Execute() override;

 private:
  ConnectionMonitor(ClientHost& host, TcpClient& client);
  // Connects, watches and pings, turn by turn, until termination.
  void RunTurns();
  void PingServer();
  void TryConnect();
  // Ends, waits for and releases the session; the host stops multicast.
  void DropSession();
  // On the way out: closes the connection so the session's read returns, and
  // ends the session.
  void CloseSession();

  std::atomic<bool> stopped_{false};
  ClientHost& host_;
  TcpClient& client_;
  // Declared before the session, which writes through it: outlives it.
  ServerConnection connection_;
  std::unique_ptr<CommandSession> session_;
};
