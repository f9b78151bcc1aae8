/*
 * Sends IPv4 UDP datagrams for tests from one socket that the constructor makes and the destructor
 * closes. The socket sits in Impl behind the header's pointer, so the header names no system type.
 * On Windows, Impl also records that Winsock started, so the destructor can pair WSAStartup with
 * WSACleanup. SetMulticastInterface picks the outgoing interface for multicast datagrams sent
 * after it. SendTo parses a dotted address and throws unless the whole datagram went out.
 */
#include "tests/support/UdpSender.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// Test support speaks both systems' sockets directly: it checks the
// platform layer from outside, so it must not be built on it.
namespace {
#ifdef _WIN32
using NativeSocket = SOCKET;
// This is the value the socket call returns on failure. Impl starts with it, so the destructor
// closes only a socket that was actually made.
constexpr NativeSocket NoSocket = INVALID_SOCKET;
void CloseNative(NativeSocket s) {
  ::closesocket(s);
}
#else
using NativeSocket = int;
constexpr NativeSocket NoSocket = -1;
void CloseNative(NativeSocket s) {
  ::close(s);
}
#endif
}  // namespace

struct UdpSender::Impl {
  NativeSocket socket = NoSocket;
#ifdef _WIN32
  bool started = false;
#endif
};

UdpSender::UdpSender() : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  WSADATA data{};
  // Winsock 2.2 is requested. started is set only after a successful start, so WSACleanup runs
  // only to match one.
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  impl_->started = true;
#endif
  impl_->socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (impl_->socket == NoSocket) throw std::runtime_error("cannot create a UDP socket");
}

UdpSender::~UdpSender() {
  if (impl_->socket != NoSocket) CloseNative(impl_->socket);
#ifdef _WIN32
  if (impl_->started) ::WSACleanup();
#endif
}

// A text that inet_pton does not accept as dotted IPv4 throws before the socket is touched.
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
  // The size is cast to int to fit the Windows signature. sendto returns the bytes sent, or a
  // negative value on error.
  const auto sent = ::sendto(impl_->socket, bytes.data(), static_cast<int>(bytes.size()), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A short count fails like an error does, so a truncated datagram never passes silently.
  if (sent < 0 || static_cast<size_t>(sent) != bytes.size())
    throw std::runtime_error("datagram not sent to " + address);
}
