#pragma once
// A UDP listener bound on all local IPv4 addresses: a thread of its own waits
// for datagrams and hands each to a read handler, either on that thread or on
// the main thread (one datagram at a time for every listener of the process).
// A sender check, when set, runs on the listener thread first, so refused
// traffic is dropped there and never queues ahead of wanted datagrams.
// Every socket hears only the multicast groups it joined itself (none for a
// unicast listener), where the system allows that (OwnGroupsOnly).
// The hand-over to the main thread never blocks the listener: a datagram
// waits in a bounded queue, and one that finds it full is dropped and counted.
//
// Threads: configure, Activate and Deactivate from the owner's thread (not from
// the handler). The handler runs on the listener thread or the main thread;
// an exception escaping it is swallowed, like any receive error, and the
// listener goes on. Activate throws SocketError; nothing else throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DatagramDelivery {
  MainThread,      // the handler runs on the main thread; dropped while its loop is not running
                   // or while it is too far behind
  ListenerThread,  // the handler runs on the listener's own thread
};

using DatagramHandler = std::function<void(const uint8_t* data, size_t size)>;
// Whether a datagram from this IPv4 sender (host byte order: 10.0.0.1 is
// 0x0A000001) is handed on. Runs on the listener thread, once per datagram.
using SenderCheck = std::function<bool(uint32_t sender)>;

class UdpServer {
 public:
  UdpServer();
  ~UdpServer();  // deactivates
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  void SetDefaultPort(uint16_t port);  // 0: any free port (see BoundPort)
  // Largest datagram handed on; a longer one is dropped whole.
  void SetBufferSize(size_t size);
  void SetDelivery(DatagramDelivery delivery);
  void SetOnRead(DatagramHandler handler);
  // Set before Activate; none: every sender is handed on.
  void SetSenderCheck(SenderCheck check);

  // Binds and starts listening; throws SocketError with the reason.
  void Activate();
  // Stops listening and closes the socket; when it returns no handler runs
  // any more. Does nothing when inactive.
  void Deactivate();
  bool Active() const;
  uint16_t BoundPort() const;  // 0 while inactive
  // False when the system refused to keep other sockets' multicast groups
  // away from this one (some emulators do); true before Activate.
  bool OwnGroupsOnly() const;
  // Datagrams dropped because the main thread had too many of them waiting
  // (or was not running), since construction.
  uint64_t DroppedDatagrams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
