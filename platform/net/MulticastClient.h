#pragma once
// An IPv4 multicast group member: binds the port on all local addresses
// (shared with other members of other groups on the same port), joins the
// group and hands every datagram of that group to a read handler.
//
// Threads: configure, Activate and Deactivate from the owner's thread. The
// handler runs on the listener thread (threaded events) or on the main thread
// (TMainLoop::Synchronize); an exception escaping it is swallowed.
// SetMulticastGroup throws ESocketError for an address outside 224.0.0.0/4;
// Activate throws ESocketError when it cannot bind or join (also for port 0).
// Nothing else throws.
#include <memory>
#include <string>

#include "platform/net/UdpServer.h"

class TMulticastClient {
 public:
  TMulticastClient();
  ~TMulticastClient();  // deactivates
  TMulticastClient(const TMulticastClient&) = delete;
  TMulticastClient& operator=(const TMulticastClient&) = delete;

  void SetMulticastGroup(const std::string& group);
  void SetBufferSize(size_t size);
  void SetDefaultPort(uint16_t port);
  void SetThreadedEvent(bool threaded);
  void SetOnRead(TDatagramHandler handler);

  void Activate();
  // Leaves the group, closes the socket and waits for the listener thread.
  void Deactivate();
  bool Active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for a dotted IPv4 address in 224.0.0.0 to 239.255.255.255.
bool IsMulticastGroup(const std::string& address);
