/*
 * Windows form of the test UDP sender. Each instance starts Winsock, owns one IPv4 datagram
 * socket, and stops Winsock in its destructor, so starts and cleanups stay paired per instance.
 * SetMulticastInterface picks the multicast interface for later sends. SendTo throws on a bad
 * address or a partial send.
 */
#include "tests/support/UdpSender.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

// Test support speaks the system's sockets directly: it checks the platform
// layer from outside, so it is not built on it.
struct UdpSender::Impl {
  SOCKET socket = INVALID_SOCKET;
};

UdpSender::UdpSender() : impl_(std::make_unique<Impl>()) {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  impl_->socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // A throwing constructor runs no destructor, so the Winsock start is undone here before the
  // throw.
  if (impl_->socket == INVALID_SOCKET) {
    ::WSACleanup();
    throw std::runtime_error("cannot create a UDP socket");
  }
}

// The socket is always valid here, because construction throws otherwise.
UdpSender::~UdpSender() {
  ::closesocket(impl_->socket);
  ::WSACleanup();
}

void UdpSender::SetMulticastInterface(const std::string& localAddress) {
  in_addr local{};
  if (::inet_pton(AF_INET, localAddress.c_str(), &local) != 1)
    throw std::runtime_error("not an IPv4 address: " + localAddress);
  ::setsockopt(impl_->socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&local),
               sizeof local);
}

void UdpSender::SendTo(const std::string& address, uint16_t port, std::string_view bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  const int sent = ::sendto(impl_->socket, bytes.data(), static_cast<int>(bytes.size()), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A partial send fails the same way an error does.
  if (sent < 0 || static_cast<size_t>(sent) != bytes.size())
    throw std::runtime_error("datagram not sent to " + address);
}
