// The Windows side of UdpServer and MulticastClient: one Winsock socket and
// one listener thread each, asleep on the socket's read event and a wake-up
// event that Deactivate sets, so stopping never waits for traffic. Datagrams
// for the main thread are queued there and never wait for it: a listener
// keeps reading however busy the main thread is.
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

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

// Reads datagrams addressed to one group only. Windows itself hands a socket
// only the groups it joined, but Wine (and with it the tests) passes on
// whatever Linux delivers to the port: the destination of each datagram is
// checked here, as IP_MULTICAST_ALL off makes Linux do.
class GroupFilter {
 public:
  GroupFilter(SOCKET s, in_addr group) : group_(group) {
    DWORD on = 1;
    GUID id = WSAID_WSARECVMSG;
    DWORD bytes = 0;
    if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        ::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg_,
                   sizeof recvMsg_, &bytes, nullptr, nullptr) != 0)
      recvMsg_ = nullptr;
  }

  // As recv: the length, or SOCKET_ERROR. `forUs` false: another group's.
  int Receive(SOCKET s, char* data, int size, bool& forUs) {
    forUs = true;
    if (!recvMsg_) return ::recv(s, data, size, 0);
    WSABUF buffer{static_cast<ULONG>(size), data};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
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
      const auto* info = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(h));
      forUs = info->ipi_addr.s_addr == group_.s_addr;
    }
    return static_cast<int>(received);
  }

 private:
  in_addr group_;
  LPFN_WSARECVMSG recvMsg_ = nullptr;
};

// One socket with its listener thread.
class Listener {
 public:
  ~Listener() { Stop(); }

  void Start(SocketHandle socket, size_t bufferSize, DatagramDelivery delivery,
             DatagramHandler handler, std::optional<in_addr> onlyTo = std::nullopt) {
    if (onlyTo) filter_.emplace(socket.get(), *onlyTo);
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
      thread_ = std::thread([this, bufferSize, to = toMain_] {
        Run(bufferSize, [&to](const uint8_t* data, size_t size) { to->Offer(data, size); });
      });
    } else {
      thread_ = std::thread(
          [this, bufferSize, handler = std::move(handler)] { Run(bufferSize, handler); });
    }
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
    filter_.reset();
  }

  bool Running() const { return thread_.joinable(); }
  SOCKET Socket() const { return socket_.get(); }
  // Datagrams dropped because the main thread was too far behind (or not running).
  uint64_t Dropped() const { return dropped_ + (toMain_ ? toMain_->Dropped() : 0); }

 private:
  void Run(size_t bufferSize, const DatagramHandler& handler) {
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
        bool forUs = true;
        const int n =
            filter_ ? filter_->Receive(socket_.get(), buffer.data(),
                                       static_cast<int>(buffer.size()), forUs)
                    : ::recv(socket_.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n == SOCKET_ERROR) {
          const int err = ::WSAGetLastError();
          // A datagram longer than the buffer is dropped whole, not handed on cut.
          if (err == WSAEMSGSIZE) continue;
          break;
        }
        if (!handler || !forUs) continue;
        try {
          handler(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n));
        } catch (const std::exception&) {
          // As on the main thread: the datagram is lost, the listener is not.
        }
      }
    }
  }

  SocketHandle socket_;
  std::optional<GroupFilter> filter_;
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

// Joins the group on the interface Windows picks for it and on every other
// interface that takes multicast, so a PC with a second network card for the
// paging network hears its channels too. Returns the memberships made; throws
// SocketError when there is none.
std::vector<ip_mreq> JoinGroup(SOCKET s, in_addr group, const std::string& groupText) {
  std::vector<in_addr> interfaces{in_addr{}};
  interfaces[0].s_addr = htonl(INADDR_ANY);
  for (const in_addr& a : MulticastInterfaces(s)) interfaces.push_back(a);
  std::vector<ip_mreq> joined;
  int firstError = 0;
  for (const in_addr& local : interfaces) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface = local;
    if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq),
                     sizeof mreq) == 0) {
      joined.push_back(mreq);
    } else if (firstError == 0) {
      // Joining the interface Windows picked a second time fails too; only
      // a group joined nowhere is a failure.
      firstError = ::WSAGetLastError();
    }
  }
  if (joined.empty())
    throw SocketError(SocketErrorText("Could not join multicast group " + groupText, firstError));
  return joined;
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

void UdpServer::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  SocketHandle s = BoundUdpSocket(impl_->port, false);
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener.Start(std::move(s), impl_->bufferSize, impl_->delivery, impl_->handler);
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
  std::vector<ip_mreq> memberships;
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

void MulticastClient::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  if (impl_->port == 0) throw SocketError("Could not bind socket: no port given");
  in_addr group{};
  if (!ParseIPv4(impl_->group, group)) throw SocketError("No multicast group given");
  // Several channels may share a port, each with its own group.
  SocketHandle s = BoundUdpSocket(impl_->port, true);
  impl_->memberships = JoinGroup(s.get(), group, impl_->group);
  impl_->listener.Start(
      std::move(s), impl_->bufferSize,
      impl_->threaded ? DatagramDelivery::ListenerThread : DatagramDelivery::MainThread,
      impl_->handler, group);
}

void MulticastClient::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!impl_->listener.Running()) return;
  // Leave the group before the socket goes, as a member that says goodbye.
  for (const ip_mreq& mreq : impl_->memberships)
    ::setsockopt(impl_->listener.Socket(), IPPROTO_IP, IP_DROP_MEMBERSHIP,
                 reinterpret_cast<const char*>(&mreq), sizeof mreq);
  impl_->memberships.clear();
  impl_->listener.Stop();
}

bool MulticastClient::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}
