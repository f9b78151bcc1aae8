// The Linux socket layer: descriptors, poll() with an eventfd to wake it,
// errno and strerror.
#include "platform/net/SocketLayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/net/UdpServer.h"

namespace {

int Fd(NativeSocket s) {
  return static_cast<int>(s);
}

sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

// poll() on the given descriptors, again after a signal.
int PollAgainAfterSignals(pollfd* fds, nfds_t count, int timeoutMs) {
  int rc;
  do {
    rc = ::poll(fds, count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int PollTimeout(std::chrono::milliseconds timeout) {
  return timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
}

}  // namespace

void CloseSocket(NativeSocket s) {
  ::close(Fd(s));
}

int LastSocketError() {
  return errno;
}

std::string SocketErrorText(int code) {
  return std::strerror(code);
}

bool IsWouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK;
}

bool ParseIPv4(const std::string& text, uint32_t& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

SocketHandle OpenSocket(SocketKind kind) {
  return SocketHandle(::socket(
      AF_INET, (kind == SocketKind::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
}

bool SetBlocking(NativeSocket s, bool blocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(Fd(s), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

void SetPortUse(NativeSocket s, PortUse use) {
  // Linux keeps a port bound without SO_REUSEADDR to its socket alone.
  if (use == PortUse::Own) return;
  int on = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int BindIPv4(NativeSocket s, uint32_t address, uint16_t port) {
  const sockaddr_in a = SocketAddress(address, port);
  return ::bind(Fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

uint16_t LocalPort(NativeSocket s) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.sin_port);
}

bool PeerOf(NativeSocket s, uint32_t& address, uint16_t& port) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return false;
  address = ntohl(a.sin_addr.s_addr);
  port = ntohs(a.sin_port);
  return true;
}

// ------------------------------------------------------------ SocketWaiter

struct SocketWaiter::Impl {
  int wake = -1;
  int watched = -1;
};

SocketWaiter::SocketWaiter() : impl_(std::make_unique<Impl>()) {
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) throw SocketError(SocketErrorText("Could not create wake-up event", errno));
}

SocketWaiter::~SocketWaiter() {
  ::close(impl_->wake);
}

bool SocketWaiter::Watch(NativeSocket s) {
  impl_->watched = Fd(s);
  return SetBlocking(s, false);
}

SocketWaiter::Outcome SocketWaiter::Wait(std::chrono::milliseconds timeout) {
  // The wake-up first: when both are ready, stopping wins.
  pollfd fds[2] = {{impl_->wake, POLLIN, 0}, {impl_->watched, POLLIN, 0}};
  const int rc = PollAgainAfterSignals(fds, 2, PollTimeout(timeout));
  if (rc < 0) return Outcome::Failed;
  if (fds[0].revents) return Outcome::Woken;
  if (rc == 0) return Outcome::TimedOut;
  return Outcome::Ready;
}

void SocketWaiter::Wake() {
  // Never read back: the event stays readable, so every later Wait sees it.
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

// ---------------------------------------------------------- DatagramReader

struct DatagramReader::Impl {
  int fd = -1;
  bool ownGroupsOnly = false;
};

DatagramReader::DatagramReader(NativeSocket s, std::optional<uint32_t>)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = Fd(s);
  // Without this a socket bound to any address also hears every group that
  // any other socket of the host joined on its port. Refused by some
  // systems (qemu's user-mode emulation).
  int off = 0;
  impl_->ownGroupsOnly =
      ::setsockopt(impl_->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0;
}

DatagramReader::~DatagramReader() = default;

bool DatagramReader::OwnGroupsOnly() const {
  return impl_->ownGroupsOnly;
}

Datagram DatagramReader::Receive(uint8_t* data, size_t size) {
  // MSG_TRUNC reports the datagram's real length, so one that does not fit
  // the buffer is known as such rather than handed on cut.
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(impl_->fd, data, size, MSG_TRUNC | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &fromSize);
  } while (n < 0 && errno == EINTR);
  Datagram d;
  if (n < 0) {
    d.kind = IsWouldBlock(errno) ? Datagram::Kind::Drained : Datagram::Kind::Failed;
    return d;
  }
  d.kind = static_cast<size_t>(n) > size ? Datagram::Kind::TooLong : Datagram::Kind::Taken;
  d.size = static_cast<size_t>(n);
  d.sender = ntohl(from.sin_addr.s_addr);
  return d;
}

// --------------------------------------------------- DatagramBatchReader

// The socket blocks in recvmmsg, which returns as soon as one datagram has
// come, with every other one already waiting. Wake shuts the socket's
// receiving side down: Linux then wakes a blocked receive even on an
// unconnected datagram socket, and every later one returns at once.
struct DatagramBatchReader::Impl {
  Impl(NativeSocket s, std::optional<uint32_t> group) : reader(s, group), fd(Fd(s)) {}
  DatagramReader reader;  // keeps other groups away
  int fd;
  std::atomic<bool> woken{false};
  std::vector<mmsghdr> messages;
  std::vector<iovec> pieces;
  std::vector<sockaddr_in> senders;
};

DatagramBatchReader::DatagramBatchReader(NativeSocket s, std::optional<uint32_t> group, size_t size,
                                         size_t batch)
    : impl_(std::make_unique<Impl>(s, group)), batch_(size, batch) {
  if (!SetBlocking(s, true))
    throw SocketError(SocketErrorText("Could not wait for datagrams", errno));
  impl_->messages.resize(batch_.got.size());
  impl_->pieces.resize(batch_.got.size());
  impl_->senders.resize(batch_.got.size());
}

DatagramBatchReader::~DatagramBatchReader() = default;

bool DatagramBatchReader::OwnGroupsOnly() const {
  return impl_->reader.OwnGroupsOnly();
}

DatagramBatchReader::Outcome DatagramBatchReader::Wait() {
  Impl& m = *impl_;
  batch_.count = 0;
  if (m.woken) return Outcome::Woken;
  const size_t batch = batch_.got.size();
  for (size_t i = 0; i < batch; ++i) {
    m.pieces[i] = {batch_.Slot(i), batch_.size};
    m.messages[i] = {};
    m.messages[i].msg_hdr.msg_name = &m.senders[i];
    m.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m.messages[i].msg_hdr.msg_iov = &m.pieces[i];
    m.messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(m.fd, m.messages.data(), static_cast<unsigned>(batch),
                   MSG_WAITFORONE | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR && !m.woken);
  if (m.woken) return Outcome::Woken;
  if (n < 0) {
    // A pending error of an earlier send (an ICMP answer) is reported once;
    // only a socket that is gone ends the listener.
    return errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT
               ? Outcome::Failed
               : Outcome::Ready;
  }
  for (size_t i = 0; i < size_t(n); ++i) {
    const mmsghdr& h = m.messages[i];
    Datagram& d = batch_.got[i];
    d.kind = (h.msg_hdr.msg_flags & MSG_TRUNC) || h.msg_len > batch_.size ? Datagram::Kind::TooLong
                                                                          : Datagram::Kind::Taken;
    d.size = h.msg_len;
    d.sender = ntohl(m.senders[i].sin_addr.s_addr);
  }
  batch_.count = size_t(n);
  return Outcome::Ready;
}

void DatagramBatchReader::Wake() {
  impl_->woken = true;
  // Refused as "not connected", yet it wakes the blocked receive all the same.
  ::shutdown(impl_->fd, SHUT_RD);
}

// ------------------------------------------------------------- multicast

std::vector<uint32_t> MulticastInterfaces(NativeSocket) {
  // Linux joins where its routes send the group (224.0.0.0/4 on the paging
  // network's card, or the default route).
  return {};
}

namespace {

ip_mreq AnySourceRequest(uint32_t group, uint32_t local) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(local);
  return m;
}

ip_mreq_source SourceRequest(uint32_t group, uint32_t source, uint32_t local) {
  ip_mreq_source m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(local);
  m.imr_sourceaddr.s_addr = htonl(source);
  return m;
}

int Membership(NativeSocket s, uint32_t group, uint32_t source, uint32_t local, bool join) {
  int rc;
  if (source == 0) {
    const ip_mreq r = AnySourceRequest(group, local);
    rc = ::setsockopt(Fd(s), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &r,
                      sizeof r);
  } else {
    const ip_mreq_source r = SourceRequest(group, source, local);
    rc = ::setsockopt(Fd(s), IPPROTO_IP,
                      join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &r, sizeof r);
  }
  return rc == 0 ? 0 : errno;
}

}  // namespace

int JoinGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local) {
  return Membership(s, group, source, local, true);
}

void LeaveGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local) {
  Membership(s, group, source, local, false);
}

// ---------------------------------------------------------------- streams

struct HostResolver::Impl {};

HostResolver::HostResolver() : impl_(std::make_unique<Impl>()) {}
HostResolver::~HostResolver() = default;

bool HostResolver::Resolve(const std::string& host, std::chrono::milliseconds limit,
                           uint32_t& address, std::string& failure) {
  // Not the resolver's own default of several tries of several seconds at
  // each name server: this thread's resolver gets one try of about `limit`
  // at each.
  if (res_init() == 0) {
    _res.retrans = static_cast<int>(std::max<long long>(1, (limit.count() + 999) / 1000));
    _res.retry = 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    failure = gai_strerror(rc);
    return false;
  }
  address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

ConnectOutcome ConnectWithin(NativeSocket s, uint32_t address, uint16_t port,
                             std::chrono::milliseconds timeout) {
  ConnectOutcome outcome;
  const sockaddr_in a = SocketAddress(address, port);
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return outcome;
  if (errno != EINPROGRESS) {
    outcome.error = errno;
    return outcome;
  }
  pollfd pfd{Fd(s), POLLOUT, 0};
  const int rc = PollAgainAfterSignals(&pfd, 1, PollTimeout(timeout));
  if (rc == 0) {
    outcome.timedOut = true;
  } else if (rc < 0) {
    outcome.error = errno;
  } else {
    socklen_t size = sizeof outcome.error;
    ::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &outcome.error, &size);
  }
  return outcome;
}

void SetKeepAlive(NativeSocket s, const KeepAliveTimes& times) {
  const int fd = Fd(s);
  unsigned int userTimeoutMs = static_cast<unsigned int>(times.giveUp.count() * 1000);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  int on = 1;
  int idle = static_cast<int>(times.idle.count());
  int interval = static_cast<int>(times.interval.count());
  int probes = times.probes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void SetNoDelay(NativeSocket s) {
  int on = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long SendSome(NativeSocket s, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long ReceiveSome(NativeSocket s, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(Fd(s), data, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool IsPeerGoneError(int code) {
  return code == EPIPE || code == ECONNRESET;
}

bool IsPeerLostError(int code) {
  return code == ETIMEDOUT;
}

void ShutDown(NativeSocket s, ShutdownSides sides) {
  ::shutdown(Fd(s), sides == ShutdownSides::Both ? SHUT_RDWR : SHUT_RD);
}

void SetAbortiveClose(NativeSocket s) {
  linger abortive{1, 0};
  ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

bool ListenOn(NativeSocket s, int backlog) {
  return ::listen(Fd(s), backlog) == 0;
}

SocketHandle AcceptClient(NativeSocket listener) {
  int fd;
  do {
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return SocketHandle(fd);
}
