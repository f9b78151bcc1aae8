#pragma once
// An IPv4 multicast group member: binds the port on all local addresses
// (shared with other members of other groups on the same port), joins the
// group and hands every datagram of that group to a read handler. With
// sources given it joins for those senders only (source-specific membership),
// so the system drops every other sender before it reaches us.
//
// Threads: configure, Activate and Deactivate from the owner's thread. The
// handler runs on the listener thread; an exception escaping it is swallowed.
// SetMulticastGroup throws SocketError for an address outside 224.0.0.0/4;
// Activate throws SocketError when it cannot bind or join (also for port 0).
// Nothing else throws.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/UdpServer.h"

class MulticastClient {
 public:
  MulticastClient();
  ~MulticastClient();  // deactivates
  MulticastClient(const MulticastClient&) = delete;
  MulticastClient& operator=(const MulticastClient&) = delete;

  void SetMulticastGroup(const std::string& group);
  void SetBufferSize(size_t size);
  void SetDefaultPort(uint16_t port);
  void SetOnRead(DatagramHandler handler);
  // Set before Activate; runs on the listener thread as UdpServer's does.
  void SetSenderCheck(SenderCheck check);
  // The senders (host byte order) to join the group for; empty joins for any
  // sender. Any thread, any time: while active the membership changes at
  // once. A source-specific join the system refuses falls back to joining
  // for any sender (SourceSpecific then says false).
  void SetSources(std::vector<uint32_t> sources);

  void Activate();
  // Leaves the group, closes the socket and waits for the listener thread.
  void Deactivate();
  bool Active() const;
  // Whether the current membership names its senders.
  bool SourceSpecific() const;
  // As UdpServer::OwnGroupsOnly.
  bool OwnGroupsOnly() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for a dotted IPv4 address in 224.0.0.0 to 239.255.255.255.
bool IsMulticastGroup(const std::string& address);
