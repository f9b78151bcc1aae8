// The Windows socket layer: Winsock sockets, WSAEventSelect with a wake-up
// event, WSAGetLastError with texts as Linux words them.
#include "platform/net/SocketLayer.h"

// clang-format off
// Winsock 2 first: windows.h would bring in the old Winsock otherwise.
#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "platform/net/NameLookup.h"
#include "platform/net/UdpServer.h"
#include "platform/net/win32/Winsock.h"

namespace {

// Socket options of newer Windows versions, not in every SDK's headers.
constexpr int MaxRetransmitSecondsOption = 5;  // TCP_MAXRT
constexpr int KeepAliveCountOption = 16;       // TCP_KEEPCNT, Windows 10 1703 on

SOCKET Native(NativeSocket s) {
  return static_cast<SOCKET>(s);
}

sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

template <typename T>
int SetOption(NativeSocket s, int level, int name, const T& value) {
  return ::setsockopt(Native(s), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

void CloseSocket(NativeSocket s) {
  ::closesocket(Native(s));
}

int LastSocketError() {
  return ::WSAGetLastError();
}

bool IsWouldBlock(int code) {
  return code == WSAEWOULDBLOCK;
}

bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

SocketHandle OpenSocket(SocketKind kind) {
  if (const int error = StartWinsock()) {
    ::WSASetLastError(error);
    return SocketHandle();
  }
  const bool datagram = kind == SocketKind::Datagram;
  // Not inherited by the programs a service might start.
  SocketHandle s(static_cast<NativeSocket>(::WSASocketW(
      AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, datagram ? IPPROTO_UDP : IPPROTO_TCP, nullptr,
      0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (s.Valid() && datagram) {
    // Windows' default receive buffer is far smaller than Linux's; a burst of
    // live audio while the listener is descheduled must fit as it does there.
    SetOption(s.get(), SOL_SOCKET, SO_RCVBUF, 212992);
  }
  return s;
}

bool SetBlocking(NativeSocket s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(Native(s), FIONBIO, &nonBlocking) == 0;
}

void SetPortUse(NativeSocket s, PortUse use) {
  // Otherwise the port is ours alone: on Windows another program's
  // SO_REUSEADDR could take its datagrams, or a listener's port over.
  const BOOL on = TRUE;
  SetOption(s, SOL_SOCKET, use == PortUse::Shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE, on);
}

int BindIPv4(NativeSocket s, uint32_t address, uint16_t port) {
  const sockaddr_in a = SocketAddress(address, port);
  return ::bind(Native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0
             ? 0
             : ::WSAGetLastError();
}

uint16_t LocalPort(NativeSocket s) {
  sockaddr_in a{};
  int size = sizeof a;
  if (::getsockname(Native(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.sin_port);
}

bool PeerOf(NativeSocket s, uint32_t& address, uint16_t& port) {
  sockaddr_in a{};
  int size = sizeof a;
  if (::getpeername(Native(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return false;
  address = ntohl(a.sin_addr.s_addr);
  port = ntohs(a.sin_port);
  return true;
}

// ------------------------------------------------------------ SocketWaiter

// The socket's network events set `ready`; Wake sets `wake`. A listening
// socket cannot be shut down to wake a waiter, hence the second event.
struct SocketWaiter::Impl {
  EventHandle ready;
  EventHandle wake;
  SOCKET watched = INVALID_SOCKET;
};

SocketWaiter::SocketWaiter() {
  if (const int error = StartWinsock())
    throw SocketError(SocketErrorText("Winsock could not start", error));
  try {
    impl_ = std::make_unique<Impl>();
  } catch (const std::runtime_error& e) {
    throw SocketError(e.what());
  }
}

SocketWaiter::~SocketWaiter() = default;

bool SocketWaiter::Watch(NativeSocket s) {
  impl_->watched = Native(s);
  // Also makes the socket non-blocking, so a drained socket says so.
  return ::WSAEventSelect(impl_->watched, impl_->ready.get(), FD_READ | FD_ACCEPT) == 0;
}

SocketWaiter::Outcome SocketWaiter::Wait(std::chrono::milliseconds timeout) {
  // The wake-up event first: when both are set, stopping wins.
  const WSAEVENT events[2] = {impl_->wake.get(), impl_->ready.get()};
  const DWORD limit = timeout.count() < 0
                          ? WSA_INFINITE
                          : static_cast<DWORD>(std::min<long long>(timeout.count(), 1LL << 30));
  const DWORD rc = ::WSAWaitForMultipleEvents(2, events, FALSE, limit, FALSE);
  if (rc == WSA_WAIT_EVENT_0) return Outcome::Woken;
  if (rc == WSA_WAIT_TIMEOUT) return Outcome::TimedOut;
  if (rc != WSA_WAIT_EVENT_0 + 1) return Outcome::Failed;
  // Resets `ready`; each read or accept sets it again while more remains,
  // so what a caller leaves unread wakes the next Wait.
  WSANETWORKEVENTS happened{};
  ::WSAEnumNetworkEvents(impl_->watched, impl_->ready.get(), &happened);
  return Outcome::Ready;
}

void SocketWaiter::Wake() {
  ::WSASetEvent(impl_->wake.get());
}

// ---------------------------------------------------------- DatagramReader

// Windows hands a socket only the groups it joined itself, but Wine (and
// with it the tests) passes on whatever Linux delivers to the port: the
// destination of each datagram is checked here too, as IP_MULTICAST_ALL off
// makes Linux do.
struct DatagramReader::Impl {
  SOCKET socket = INVALID_SOCKET;
  std::optional<uint32_t> group;
  LPFN_WSARECVMSG recvMsg = nullptr;
};

DatagramReader::DatagramReader(NativeSocket s, std::optional<uint32_t> group)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket = Native(s);
  impl_->group = group;
  const DWORD on = 1;
  GUID id = WSAID_WSARECVMSG;
  DWORD bytes = 0;
  if (SetOption(s, IPPROTO_IP, IP_PKTINFO, on) != 0 ||
      ::WSAIoctl(impl_->socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &impl_->recvMsg,
                 sizeof impl_->recvMsg, &bytes, nullptr, nullptr) != 0)
    impl_->recvMsg = nullptr;
}

DatagramReader::~DatagramReader() = default;

bool DatagramReader::OwnGroupsOnly() const {
  // False where the system does not say each datagram's destination, which
  // leaves the groups to the system alone.
  return impl_->recvMsg != nullptr;
}

Datagram DatagramReader::Receive(uint8_t* data, size_t size) {
  Datagram d;
  sockaddr_in from{};
  const int capacity = static_cast<int>(std::min<size_t>(size, 1 << 30));
  int received = SOCKET_ERROR;
  bool wanted = true;
  if (!impl_->recvMsg) {
    int fromSize = sizeof from;
    received = ::recvfrom(impl_->socket, reinterpret_cast<char*>(data), capacity, 0,
                          reinterpret_cast<sockaddr*>(&from), &fromSize);
  } else {
    WSABUF buffer{static_cast<ULONG>(capacity), reinterpret_cast<char*>(data)};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&from);
    message.namelen = sizeof from;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD bytes = 0;
    if (impl_->recvMsg(impl_->socket, &message, &bytes, nullptr, nullptr) == 0) {
      if (message.dwFlags & MSG_TRUNC) {
        d.kind = Datagram::Kind::TooLong;
        return d;
      }
      received = static_cast<int>(bytes);
      for (WSACMSGHDR* h = WSA_CMSG_FIRSTHDR(&message); h; h = WSA_CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != IPPROTO_IP || h->cmsg_type != IP_PKTINFO) continue;
        const uint32_t to =
            ntohl(reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(h))->ipi_addr.s_addr);
        const bool toGroup = (to >> 28) == 0xE;
        wanted = !toGroup || (impl_->group && to == *impl_->group);
      }
    }
  }
  if (received == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    d.kind = error == WSAEMSGSIZE  ? Datagram::Kind::TooLong
             : IsWouldBlock(error) ? Datagram::Kind::Drained
                                   : Datagram::Kind::Failed;
    return d;
  }
  d.kind = wanted ? Datagram::Kind::Taken : Datagram::Kind::OtherGroup;
  d.size = static_cast<size_t>(received);
  d.sender = ntohl(from.sin_addr.s_addr);
  return d;
}

// --------------------------------------------------- DatagramBatchReader

// Waits on the socket's event and reads one datagram at a time, as many as
// have come, up to the batch; what is left sets the event again.
struct DatagramBatchReader::Impl {
  Impl(NativeSocket s, std::optional<uint32_t> group) : reader(s, group) {}
  SocketWaiter waiter;
  DatagramReader reader;
};

DatagramBatchReader::DatagramBatchReader(NativeSocket s, std::optional<uint32_t> group, size_t size,
                                         size_t batch)
    : impl_(std::make_unique<Impl>(s, group)), batch_(size, batch) {
  if (!impl_->waiter.Watch(s))
    throw SocketError(SocketErrorText("Could not wait for datagrams", LastSocketError()));
}

DatagramBatchReader::~DatagramBatchReader() = default;

bool DatagramBatchReader::OwnGroupsOnly() const {
  return impl_->reader.OwnGroupsOnly();
}

DatagramBatchReader::Outcome DatagramBatchReader::Wait() {
  Impl& m = *impl_;
  batch_.count = 0;
  const SocketWaiter::Outcome outcome = m.waiter.Wait(std::chrono::milliseconds(-1));
  if (outcome == SocketWaiter::Outcome::Woken) return Outcome::Woken;
  if (outcome == SocketWaiter::Outcome::Failed) return Outcome::Failed;
  while (batch_.count < batch_.got.size()) {
    const Datagram d = m.reader.Receive(batch_.Slot(batch_.count), batch_.size);
    if (d.kind == Datagram::Kind::Drained || d.kind == Datagram::Kind::Failed) break;
    batch_.got[batch_.count++] = d;
  }
  return Outcome::Ready;
}

void DatagramBatchReader::Wake() {
  impl_->waiter.Wake();
}

// ------------------------------------------------------------- multicast

std::vector<uint32_t> MulticastInterfaces(NativeSocket s) {
  // Every interface that is up and takes multicast, so a PC with a second
  // network card for the paging network hears its channels too.
  INTERFACE_INFO list[32] = {};
  DWORD bytes = 0;
  if (::WSAIoctl(Native(s), SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
                 nullptr) != 0)
    return {};
  std::vector<uint32_t> out;
  for (size_t i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
    const auto& entry = list[i];
    if (!(entry.iiFlags & IFF_UP) || !(entry.iiFlags & IFF_MULTICAST)) continue;
    if (entry.iiAddress.Address.sa_family != AF_INET) continue;
    out.push_back(ntohl(entry.iiAddress.AddressIn.sin_addr.s_addr));
  }
  return out;
}

namespace {

int ChangeMembership(NativeSocket s, uint32_t group, uint32_t source, uint32_t local, bool join) {
  int rc;
  if (source == 0) {
    ip_mreq r{};
    r.imr_multiaddr.s_addr = htonl(group);
    r.imr_interface.s_addr = htonl(local);
    rc = SetOption(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, r);
  } else {
    ip_mreq_source r{};
    r.imr_multiaddr.s_addr = htonl(group);
    r.imr_sourceaddr.s_addr = htonl(source);
    r.imr_interface.s_addr = htonl(local);
    rc = SetOption(s, IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, r);
  }
  return rc == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace

int JoinGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local) {
  return ChangeMembership(s, group, source, local, true);
}

void LeaveGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local) {
  ChangeMembership(s, group, source, local, false);
}

// ---------------------------------------------------------------- streams

namespace {

NameLookup::Answer SystemLookup(const std::string& host) {
  NameLookup::Answer answer;
  if (const int error = StartWinsock()) {
    answer.failure = SocketErrorText(error);
    return answer;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    answer.failure = SocketErrorText(rc ? rc : WSANO_DATA);
    return answer;
  }
  answer.found = true;
  answer.address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return answer;
}

}  // namespace

// getaddrinfo takes no time bound, and Windows' resolver tries its name
// servers for several seconds each: the lookup runs on a worker of its own.
struct HostResolver::Impl {
  NameLookup lookup{SystemLookup};
};

HostResolver::HostResolver() : impl_(std::make_unique<Impl>()) {}
HostResolver::~HostResolver() = default;

bool HostResolver::Resolve(const std::string& host, std::chrono::milliseconds limit,
                           uint32_t& address, std::string& failure) {
  const NameLookup::Answer answer = impl_->lookup.Find(host, limit);
  if (answer.timedOut) {
    // What Linux says of a name server that did not answer in time.
    failure = SocketErrorText(WSATRY_AGAIN);
    return false;
  }
  if (!answer.found) {
    failure = answer.failure;
    return false;
  }
  address = answer.address;
  return true;
}

ConnectOutcome ConnectWithin(NativeSocket s, uint32_t address, uint16_t port,
                             std::chrono::milliseconds timeout) {
  ConnectOutcome outcome;
  const SOCKET fd = Native(s);
  const sockaddr_in a = SocketAddress(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return outcome;
  const int started = ::WSAGetLastError();
  if (started != WSAEWOULDBLOCK) {
    outcome.error = started;
    return outcome;
  }
  // A refused attempt shows in the exception set, a made one in the write set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(fd, &writable);
  FD_SET(fd, &failed);
  const long long ms = timeout.count() > 0 ? timeout.count() : 0;
  timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int rc = ::select(0, nullptr, &writable, &failed, &limit);
  if (rc == 0) {
    outcome.timedOut = true;
    return outcome;
  }
  if (rc == SOCKET_ERROR) {
    outcome.error = ::WSAGetLastError();
    return outcome;
  }
  int size = sizeof outcome.error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome.error), &size);
  if (outcome.error == 0 && FD_ISSET(fd, &failed)) outcome.error = WSAECONNREFUSED;
  return outcome;
}

// Windows sends ten probes unless it takes a count (Windows 10 1703 on):
// about 25 s on older ones.
void SetKeepAlive(NativeSocket s, const KeepAliveTimes& times) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(times.idle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(times.interval.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(Native(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
  SetOption(s, IPPROTO_TCP, KeepAliveCountOption, times.probes);
  SetOption(s, IPPROTO_TCP, MaxRetransmitSecondsOption, static_cast<int>(times.giveUp.count()));
}

void SetNoDelay(NativeSocket s) {
  const BOOL on = TRUE;
  SetOption(s, IPPROTO_TCP, TCP_NODELAY, on);
}

long SendSome(NativeSocket s, const char* data, size_t size) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int n = ::send(Native(s), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long ReceiveSome(NativeSocket s, char* data, size_t size) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int n = ::recv(Native(s), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool IsPeerGoneError(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETRESET ||
         code == WSAETIMEDOUT || code == WSAESHUTDOWN;
}

bool IsPeerLostError(int code) {
  // Keep-alive probes that went unanswered end a read with one of these.
  return code == WSAETIMEDOUT || code == WSAENETRESET;
}

void ShutDown(NativeSocket s, ShutdownSides sides) {
  ::shutdown(Native(s), sides == ShutdownSides::Both ? SD_BOTH : SD_RECEIVE);
  // A shutdown does not end a receive already waiting on Windows: cancel it.
  // One that starts later finds the socket shut and fails at once.
  ::CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr);
}

void SetAbortiveClose(NativeSocket s) {
  const linger abortive{1, 0};
  SetOption(s, SOL_SOCKET, SO_LINGER, abortive);
}

bool ListenOn(NativeSocket s, int backlog) {
  return ::listen(Native(s), backlog) == 0;
}

SocketHandle AcceptClient(NativeSocket listener) {
  const SOCKET client = ::accept(Native(listener), nullptr, nullptr);
  if (client == INVALID_SOCKET) return SocketHandle();
  SocketHandle h(static_cast<NativeSocket>(client));
  // An accepted socket inherits the listener's event selection and
  // non-blocking mode; the stream wants a plain blocking socket.
  ::WSAEventSelect(client, nullptr, 0);
  SetBlocking(h.get(), true);
  return h;
}
