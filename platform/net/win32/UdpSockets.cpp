// The Windows side of UdpServer and MulticastClient: one Winsock socket and
// one listener thread each, asleep on the socket's read event and a wake-up
// event that Deactivate sets, so stopping never waits for traffic. Datagrams
// for the main thread are queued there and never wait for it: a listener
// keeps reading however busy the main thread is.
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MainThreadDelivery.h"
#include "platform/net/MulticastClient.h"
#include "platform/net/UdpServer.h"
#include "platform/net/win32/Winsock.h"
#include "platform/thread/Thread.h"

namespace {

constexpr size_t DefaultBufferSize = 8192;
// Datagrams read per wake-up before the listener looks at its wake-up event
// again: a flood never keeps Deactivate waiting.
constexpr int MaxReadsPerWake = 64;

// Reads one datagram with its sender and where it was sent. Windows hands a
// socket only the groups it joined itself, but Wine (and with it the tests)
// passes on whatever Linux delivers to the port: the destination of each
// datagram is checked here too, as IP_MULTICAST_ALL off makes Linux do.
class DatagramReader {
 public:
  // group: the one group this socket joined; none for a unicast listener.
  DatagramReader(SOCKET s, std::optional<in_addr> group) : group_(group) {
    DWORD on = 1;
    GUID id = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        ::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg_,
                   sizeof recvMsg_, &bytes, nullptr, nullptr) != 0)
      recvMsg_ = nullptr;
  }

  // Whether each datagram's destination is checked: false where the system
  // does not say it, which leaves the groups to the system alone.
  bool ChecksDestination() const { return recvMsg_ != nullptr; }

  // As recvfrom: the length, or SOCKET_ERROR (WSAEMSGSIZE for a datagram
  // longer than `size`). `wanted` false: another group's datagram.
  int Receive(SOCKET s, char* data, int size, sockaddr_in& from, bool& wanted) {
    wanted = true;
    if (!recvMsg_) {
      int fromSize = sizeof from;
      return ::recvfrom(s, data, size, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    }
    WSABUF buffer{static_cast<ULONG>(size), data};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&from);
    message.namelen = sizeof from;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD received = 0;
    if (recvMsg_(s, &message, &received, nullptr, nullptr) != 0) return SOCKET_ERROR;
    if (message.dwFlags & MSG_TRUNC) {
      ::WSASetLastError(WSAEMSGSIZE);
      return SOCKET_ERROR;
    }
    for (WSACMSGHDR* h = WSA_CMSG_FIRSTHDR(&message); h; h = WSA_CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != IPPROTO_IP || h->cmsg_type != IP_PKTINFO) continue;
      const in_addr to = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(h))->ipi_addr;
      const bool toGroup = (ntohl(to.s_addr) >> 28) == 0xE;
      wanted = !toGroup || (group_ && to.s_addr == group_->s_addr);
    }
    return static_cast<int>(received);
  }

 private:
  std::optional<in_addr> group_;
  LPFN_WSARECVMSG recvMsg_ = nullptr;
};

// One socket with its listener thread.
class Listener {
 public:
  ~Listener() { Stop(); }

  // Returns whether the destination of each datagram is checked (see
  // DatagramReader).
  bool Start(SocketHandle socket, size_t bufferSize, DatagramDelivery delivery,
             DatagramHandler handler, SenderCheck check,
             std::optional<in_addr> group = std::nullopt) {
    reader_.emplace(socket.get(), group);
    auto readable = std::make_unique<EventHandle>();
    auto wake = std::make_unique<EventHandle>();
    // Also makes the socket non-blocking, so a drained socket says so.
    if (::WSAEventSelect(socket.get(), readable->get(), FD_READ) != 0)
      throw SocketError(SocketErrorText("Could not wait for datagrams", ::WSAGetLastError()));
    socket_ = std::move(socket);
    readable_ = std::move(readable);
    wake_ = std::move(wake);
    if (delivery == DatagramDelivery::MainThread) {
      toMain_ = std::make_shared<MainThreadDelivery>(std::move(handler));
      thread_ = std::thread([this, bufferSize, to = toMain_, check = std::move(check)] {
        Run(
            bufferSize, [&to](const uint8_t* data, size_t size) { to->Offer(data, size); }, check);
      });
    } else {
      thread_ = std::thread([this, bufferSize, handler = std::move(handler),
                             check = std::move(check)] { Run(bufferSize, handler, check); });
    }
    return reader_->ChecksDestination();
  }

  void Stop() {
    if (!thread_.joinable()) return;
    ::WSASetEvent(wake_->get());
    thread_.join();
    if (toMain_) {
      dropped_ += toMain_->Dropped();
      toMain_->End();
      toMain_.reset();
    }
    socket_.Reset();
    readable_.reset();
    wake_.reset();
    reader_.reset();
  }

  bool Running() const { return thread_.joinable(); }
  SOCKET Socket() const { return socket_.get(); }
  // Datagrams dropped because the main thread was too far behind (or not running).
  uint64_t Dropped() const { return dropped_ + (toMain_ ? toMain_->Dropped() : 0); }

 private:
  void Run(size_t bufferSize, const DatagramHandler& handler, const SenderCheck& check) {
    sockaddr_in local{};
    int localSize = sizeof local;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &localSize) == 0)
      SetCurrentThreadName("rx " + std::to_string(ntohs(local.sin_port)));
    std::vector<char> buffer(bufferSize);
    // The wake-up event first: when both are set, stopping wins.
    const WSAEVENT events[2] = {wake_->get(), readable_->get()};
    for (;;) {
      const DWORD rc = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (rc != WSA_WAIT_EVENT_0 + 1) return;
      WSANETWORKEVENTS happened{};
      ::WSAEnumNetworkEvents(socket_.get(), readable_->get(), &happened);
      // Each read re-arms the event while datagrams remain, so a read cut
      // short here resumes at the next wake-up.
      for (int i = 0; i < MaxReadsPerWake; ++i) {
        sockaddr_in from{};
        bool wanted = true;
        const int n = reader_->Receive(socket_.get(), buffer.data(),
                                       static_cast<int>(buffer.size()), from, wanted);
        if (n == SOCKET_ERROR) {
          const int err = ::WSAGetLastError();
          // A datagram longer than the buffer is dropped whole, not handed on cut.
          if (err == WSAEMSGSIZE) continue;
          break;
        }
        if (!handler || !wanted) continue;
        try {
          if (check && !check(ntohl(from.sin_addr.s_addr))) continue;
          handler(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n));
        } catch (const std::exception&) {
          // As on the main thread: the datagram is lost, the listener is not.
        }
      }
    }
  }

  SocketHandle socket_;
  std::optional<DatagramReader> reader_;
  std::unique_ptr<EventHandle> readable_;
  std::unique_ptr<EventHandle> wake_;
  std::thread thread_;
  std::shared_ptr<MainThreadDelivery> toMain_;
  uint64_t dropped_ = 0;  // of earlier activations
};

// Windows' default receive buffer is far smaller than Linux's; a burst of
// live audio while the listener is descheduled must fit as it does there.
void SetReceiveBuffer(SOCKET s) {
  int bytes = 212992;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

SocketHandle BoundUdpSocket(uint16_t port, bool shared) {
  try {
    EnsureWinsock();
  } catch (const std::runtime_error& e) {
    throw SocketError(e.what());
  }
  SocketHandle s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid())
    throw SocketError(SocketErrorText("Could not create socket", ::WSAGetLastError()));
  BOOL on = TRUE;
  // Shared: several channels on one port. Otherwise the port is ours alone:
  // on Windows another program's SO_REUSEADDR could take its datagrams.
  ::setsockopt(s.get(), SOL_SOCKET, shared ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
  SetReceiveBuffer(s.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw SocketError(SocketErrorText("Could not bind socket to port " + std::to_string(port),
                                      ::WSAGetLastError()));
  return s;
}

bool ParseIPv4(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// The IPv4 addresses of the interfaces that are up and take multicast.
std::vector<in_addr> MulticastInterfaces(SOCKET s) {
  INTERFACE_INFO list[32] = {};
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
                 nullptr) != 0)
    return {};
  std::vector<in_addr> out;
  for (size_t i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
    const auto& entry = list[i];
    if (!(entry.iiFlags & IFF_UP) || !(entry.iiFlags & IFF_MULTICAST)) continue;
    if (entry.iiAddress.Address.sa_family != AF_INET) continue;
    out.push_back(entry.iiAddress.AddressIn.sin_addr);
  }
  return out;
}

// The group memberships of one socket: for any sender, or one per named
// sender (source-specific), on every interface joined. Addresses in network
// byte order.
struct Membership {
  in_addr group{};
  std::vector<in_addr> sources;     // empty: any sender
  std::vector<in_addr> interfaces;  // where joined; empty: not joined
};

ip_mreq AnySourceRequest(const in_addr& group, const in_addr& local) {
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface = local;
  return m;
}

ip_mreq_source SourceRequest(const in_addr& group, const in_addr& source, const in_addr& local) {
  ip_mreq_source m{};
  m.imr_multiaddr = group;
  m.imr_sourceaddr = source;
  m.imr_interface = local;
  return m;
}

// The first `count` of `sources` (or the membership for any sender) on one
// interface.
void LeaveOn(SOCKET s, const in_addr& group, const std::vector<in_addr>& sources,
             const in_addr& local, size_t count) {
  if (sources.empty()) {
    const ip_mreq r = AnySourceRequest(group, local);
    ::setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&r), sizeof r);
    return;
  }
  for (size_t i = 0; i < count && i < sources.size(); ++i) {
    const ip_mreq_source r = SourceRequest(group, sources[i], local);
    ::setsockopt(s, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, reinterpret_cast<const char*>(&r),
                 sizeof r);
  }
}

// All of `sources` (or any sender) on one interface, or nothing.
bool JoinOn(SOCKET s, const in_addr& group, const std::vector<in_addr>& sources,
            const in_addr& local) {
  if (sources.empty()) {
    const ip_mreq r = AnySourceRequest(group, local);
    return ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&r),
                        sizeof r) == 0;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const ip_mreq_source r = SourceRequest(group, sources[i], local);
    if (::setsockopt(s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, reinterpret_cast<const char*>(&r),
                     sizeof r) != 0) {
      const int error = ::WSAGetLastError();
      LeaveOn(s, group, sources, local, i);
      ::WSASetLastError(error);
      return false;
    }
  }
  return true;
}

void Leave(SOCKET s, Membership& m) {
  for (const in_addr& local : m.interfaces) LeaveOn(s, m.group, m.sources, local, m.sources.size());
  m.interfaces.clear();
}

// Joins the group on the interface Windows picks for it and on every other
// interface that takes multicast, so a PC with a second network card for the
// paging network hears its channels too: for every source of `sources`, or
// for any sender when it is empty or when the system refuses a
// source-specific join. Throws SocketError when the group is joined nowhere.
Membership Join(SOCKET s, const in_addr& group, const std::vector<in_addr>& sources,
                const std::string& groupText) {
  std::vector<in_addr> candidates{in_addr{}};
  candidates[0].s_addr = htonl(INADDR_ANY);
  for (const in_addr& a : MulticastInterfaces(s)) candidates.push_back(a);
  Membership m{group, sources, {}};
  size_t first = 0;
  if (!m.sources.empty()) {
    if (JoinOn(s, group, m.sources, candidates[0])) {
      m.interfaces.push_back(candidates[0]);
      first = 1;
    } else {
      m.sources.clear();
    }
  }
  int firstError = 0;
  for (size_t i = first; i < candidates.size(); ++i) {
    if (JoinOn(s, group, m.sources, candidates[i])) {
      m.interfaces.push_back(candidates[i]);
    } else if (firstError == 0) {
      // Joining the interface Windows picked a second time fails too; only
      // a group joined nowhere is a failure.
      firstError = ::WSAGetLastError();
    }
  }
  if (m.interfaces.empty())
    throw SocketError(SocketErrorText("Could not join multicast group " + groupText, firstError));
  return m;
}

}  // namespace

// ---------------------------------------------------------------- UdpServer

struct UdpServer::Impl {
  std::mutex mutex;
  uint16_t port = 0;
  uint16_t boundPort = 0;
  size_t bufferSize = DefaultBufferSize;
  DatagramDelivery delivery = DatagramDelivery::MainThread;
  DatagramHandler handler;
  SenderCheck check;
  bool ownGroupsOnly = true;
  Listener listener;
};

UdpServer::UdpServer() : impl_(std::make_unique<Impl>()) {}
UdpServer::~UdpServer() {
  Deactivate();
}

void UdpServer::SetDefaultPort(uint16_t port) {
  impl_->port = port;
}
void UdpServer::SetBufferSize(size_t size) {
  impl_->bufferSize = size ? size : 1;
}
void UdpServer::SetDelivery(DatagramDelivery delivery) {
  impl_->delivery = delivery;
}
void UdpServer::SetOnRead(DatagramHandler handler) {
  impl_->handler = std::move(handler);
}
void UdpServer::SetSenderCheck(SenderCheck check) {
  impl_->check = std::move(check);
}

void UdpServer::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  SocketHandle s = BoundUdpSocket(impl_->port, false);
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // A unicast port hears no group at all, not even one another program joined.
  impl_->ownGroupsOnly = impl_->listener.Start(std::move(s), impl_->bufferSize, impl_->delivery,
                                               impl_->handler, impl_->check);
  impl_->boundPort = ntohs(addr.sin_port);
}

void UdpServer::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->listener.Stop();
  impl_->boundPort = 0;
}

bool UdpServer::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}

uint16_t UdpServer::BoundPort() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->boundPort;
}

bool UdpServer::OwnGroupsOnly() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->ownGroupsOnly;
}

uint64_t UdpServer::DroppedDatagrams() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Dropped();
}

// ---------------------------------------------------------- MulticastClient

bool IsMulticastGroup(const std::string& address) {
  in_addr a{};
  if (!ParseIPv4(address, a)) return false;
  return (ntohl(a.s_addr) >> 28) == 0xE;
}

struct MulticastClient::Impl {
  std::mutex mutex;
  std::string group;
  uint16_t port = 0;
  size_t bufferSize = DefaultBufferSize;
  bool threaded = false;
  DatagramHandler handler;
  SenderCheck check;
  std::vector<in_addr> sources;  // wanted; empty: any sender
  Membership membership;         // made, while active
  bool ownGroupsOnly = true;
  Listener listener;
};

MulticastClient::MulticastClient() : impl_(std::make_unique<Impl>()) {}
MulticastClient::~MulticastClient() {
  Deactivate();
}

void MulticastClient::SetMulticastGroup(const std::string& group) {
  if (!IsMulticastGroup(group)) throw SocketError("Invalid multicast group address: " + group);
  impl_->group = group;
}
void MulticastClient::SetBufferSize(size_t size) {
  impl_->bufferSize = size ? size : 1;
}
void MulticastClient::SetDefaultPort(uint16_t port) {
  impl_->port = port;
}
void MulticastClient::SetThreadedEvent(bool threaded) {
  impl_->threaded = threaded;
}
void MulticastClient::SetOnRead(DatagramHandler handler) {
  impl_->handler = std::move(handler);
}
void MulticastClient::SetSenderCheck(SenderCheck check) {
  impl_->check = std::move(check);
}

namespace {
std::vector<in_addr> NetworkOrder(const std::vector<uint32_t>& sources) {
  std::vector<in_addr> out;
  for (uint32_t s : sources) {
    in_addr a{};
    a.s_addr = htonl(s);
    out.push_back(a);
  }
  return out;
}
bool SameSources(const std::vector<in_addr>& a, const std::vector<in_addr>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const in_addr& x, const in_addr& y) { return x.s_addr == y.s_addr; });
}
}  // namespace

void MulticastClient::SetSources(std::vector<uint32_t> sources) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  std::vector<in_addr> wanted = NetworkOrder(sources);
  if (SameSources(wanted, impl_->sources)) return;
  impl_->sources = std::move(wanted);
  if (!impl_->listener.Running()) return;
  // Leave, then join anew: the system takes no mix of the two kinds on one group.
  const SOCKET s = impl_->listener.Socket();
  Leave(s, impl_->membership);
  try {
    impl_->membership = Join(s, impl_->membership.group, impl_->sources, impl_->group);
  } catch (const SocketError&) {
    // Swallowed: the group could be joined a moment ago and the socket is
    // still bound; the channel hears nothing until the next change, as a
    // channel whose join failed at start does.
  }
}

void MulticastClient::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  if (impl_->port == 0) throw SocketError("Could not bind socket: no port given");
  in_addr group{};
  if (!ParseIPv4(impl_->group, group)) throw SocketError("No multicast group given");
  // Several channels may share a port, each with its own group.
  SocketHandle s = BoundUdpSocket(impl_->port, true);
  impl_->membership = Join(s.get(), group, impl_->sources, impl_->group);
  impl_->ownGroupsOnly = impl_->listener.Start(
      std::move(s), impl_->bufferSize,
      impl_->threaded ? DatagramDelivery::ListenerThread : DatagramDelivery::MainThread,
      impl_->handler, impl_->check, group);
}

void MulticastClient::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!impl_->listener.Running()) return;
  // Leave the group before the socket goes, as a member that says goodbye.
  Leave(impl_->listener.Socket(), impl_->membership);
  impl_->listener.Stop();
}

bool MulticastClient::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}

bool MulticastClient::SourceSpecific() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running() && !impl_->membership.interfaces.empty() &&
         !impl_->membership.sources.empty();
}

bool MulticastClient::OwnGroupsOnly() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->ownGroupsOnly;
}
