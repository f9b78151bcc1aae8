#pragma once
// A UDP listener bound on all local IPv4 addresses: a thread of its own waits
// for datagrams and hands each to a read handler on that thread. A sender
// check, when set, runs first, so refused traffic is dropped there.
// Every socket hears only the multicast groups it joined itself (none for a
// unicast listener), where the system allows that (OwnGroupsOnly).
//
// Threads: configure, Activate and Deactivate from the owner's thread (not from
// the handler). The handler runs on the listener thread; an exception escaping
// it is swallowed, like any receive error, and the listener goes on. Activate
// throws SocketError; nothing else throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
