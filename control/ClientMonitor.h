#pragma once
// The connection monitor: owns the life of the TCP connection to the server.
// It connects, creates one command session per connection, tests the
// connection and sends the keep-alive every turn, and when the connection is
// lost ends the session, tells the service thread to stop every multicast
// receiver ("STOPMULTICAST") and connects again.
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

class TIdTCPClient;
class TClientThread;

// Serialises every frame written on the server connection: the keep-alive of
// the monitor and the answers of the session.
extern std::mutex ConnectionWriteLock;

class TClientMonitor : public TThread {
 public:
  // Created, not started: the owner starts it. `pclient` is the service's TCP
  // client; it must outlive the monitor.
  static std::unique_ptr<TClientMonitor> CreateIt(uint32_t pparentthreadid, TIdTCPClient& pclient);
  ~TClientMonitor() override;

  bool stopped() const { return lstopped; }

 protected:
  void Execute() override;

 private:
  TClientMonitor(uint32_t pparentthreadid, TIdTCPClient& pclient);
  void TTerminate();
  void PingServer();
  void TryConnect();
  // Ends, waits for and releases the session; posts STOPMULTICAST.
  void DropSession();
  void PostStopMulticast();

  std::atomic<bool> lstopped{false};
  std::unique_ptr<TClientThread> lthread;
  uint32_t lparentthreadid;
  TIdTCPClient& lclient;
};
