#pragma once
// A plain UDP sender for tests that run on both editions: datagrams to a
// unicast or multicast address, from a chosen interface for multicast.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class UdpSender {
 public:
  // Throws std::runtime_error when no socket can be made.
  UdpSender();
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // The interface multicast leaves by (a dotted local address).
  void SetMulticastInterface(const std::string& localAddress);
  // Throws std::runtime_error when the datagram is not sent whole.
  void SendTo(const std::string& address, uint16_t port, std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
