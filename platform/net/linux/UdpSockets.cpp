// The Linux side of UdpServer and MulticastClient: one non-blocking socket
// and one listener thread each, asleep in poll() on the socket and an eventfd
// that Deactivate signals, so stopping never waits for traffic. Datagrams for
// the main thread are queued there and never wait for it: a listener keeps
// reading however busy the main thread is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MainThreadDelivery.h"
#include "platform/net/MulticastClient.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

namespace {

constexpr size_t DefaultBufferSize = 8192;

std::string ErrnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One socket with its listener thread.
class Listener {
 public:
  ~Listener() { Stop(); }

  void Start(Fd socket, size_t bufferSize, DatagramDelivery delivery, DatagramHandler handler,
             SenderCheck check) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw SocketError(ErrnoText("Could not create wake-up event", errno));
    socket_ = std::move(socket);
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
  }

  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    if (toMain_) {
      dropped_ += toMain_->Dropped();
      toMain_->End();
      toMain_.reset();
    }
    socket_.Reset();
    wake_.Reset();
  }

  bool Running() const { return thread_.joinable(); }
  int Socket() const { return socket_.get(); }
  // Datagrams dropped because the main thread was too far behind (or not running).
  uint64_t Dropped() const { return dropped_ + (toMain_ ? toMain_->Dropped() : 0); }

 private:
  void Run(size_t bufferSize, const DatagramHandler& handler, const SenderCheck& check) {
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &localSize) == 0)
      SetCurrentThreadName("rx " + std::to_string(ntohs(local.sin_port)));
    std::vector<uint8_t> buffer(bufferSize);
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // MSG_TRUNC reports the datagram's real length, so one that does not
      // fit the buffer is dropped whole rather than handed on cut.
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n =
          ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0 || static_cast<size_t>(n) > buffer.size() || !handler) continue;
      const auto size = static_cast<size_t>(n);
      try {
        if (check && !check(ntohl(from.sin_addr.s_addr))) continue;
        handler(buffer.data(), size);
      } catch (const std::exception&) {
        // As on the main thread: the datagram is lost, the listener is not.
      }
    }
  }

  Fd socket_;
  Fd wake_;
  std::thread thread_;
  std::shared_ptr<MainThreadDelivery> toMain_;
  uint64_t dropped_ = 0;  // of earlier activations
};

Fd BoundUdpSocket(uint16_t port, bool shared) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw SocketError(ErrnoText("Could not create socket", errno));
  if (shared) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    throw SocketError(ErrnoText("Could not bind socket to port " + std::to_string(port), errno));
  return fd;
}

// Without this a socket bound to INADDR_ANY also hears every group that any
// other socket of the host joined on its port. False when the system refuses
// the option (qemu's user-mode emulation does).
bool KeepToOwnGroups(int fd) {
  int off = 0;
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0;
}

// The group memberships of one socket: for any sender, or one per named
// sender (source-specific). Addresses in network byte order.
struct Membership {
  in_addr group{};
  std::vector<in_addr> sources;  // empty: any sender
  bool joined = false;
};

ip_mreq AnySourceRequest(const in_addr& group) {
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return m;
}

ip_mreq_source SourceRequest(const in_addr& group, const in_addr& source) {
  ip_mreq_source m{};
  m.imr_multiaddr = group;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  m.imr_sourceaddr = source;
  return m;
}

void Leave(int fd, Membership& m) {
  if (!m.joined) return;
  if (m.sources.empty()) {
    const ip_mreq r = AnySourceRequest(m.group);
    ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &r, sizeof r);
  } else {
    for (const in_addr& source : m.sources) {
      const ip_mreq_source r = SourceRequest(m.group, source);
      ::setsockopt(fd, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &r, sizeof r);
    }
  }
  m.joined = false;
}

// Joins for every source of `sources`, or for any sender when it is empty or
// when the system refuses a source-specific join; returns the membership made.
// Throws SocketError when even the join for any sender fails.
Membership Join(int fd, const in_addr& group, const std::vector<in_addr>& sources,
                const std::string& groupText) {
  Membership m;
  m.group = group;
  if (!sources.empty()) {
    m.sources = sources;
    m.joined = true;
    for (const in_addr& source : sources) {
      const ip_mreq_source r = SourceRequest(group, source);
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &r, sizeof r) == 0) continue;
      Leave(fd, m);
      m = Membership{group, {}, false};
      break;
    }
    if (m.joined) return m;
  }
  const ip_mreq r = AnySourceRequest(group);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) < 0)
    throw SocketError(ErrnoText("Could not join multicast group " + groupText, errno));
  m.joined = true;
  return m;
}

bool ParseIPv4(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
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
  Fd fd = BoundUdpSocket(impl_->port, false);
  // A unicast port hears no group at all, not even one another program joined.
  impl_->ownGroupsOnly = KeepToOwnGroups(fd.get());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener.Start(std::move(fd), impl_->bufferSize, impl_->delivery, impl_->handler,
                        impl_->check);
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
  const int fd = impl_->listener.Socket();
  Leave(fd, impl_->membership);
  try {
    impl_->membership = Join(fd, impl_->membership.group, impl_->sources, impl_->group);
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
  Fd fd = BoundUdpSocket(impl_->port, true);
  // Only the joined group, not every group some other socket of this host joined.
  impl_->ownGroupsOnly = KeepToOwnGroups(fd.get());
  impl_->membership = Join(fd.get(), group, impl_->sources, impl_->group);
  impl_->listener.Start(
      std::move(fd), impl_->bufferSize,
      impl_->threaded ? DatagramDelivery::ListenerThread : DatagramDelivery::MainThread,
      impl_->handler, impl_->check);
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
  return impl_->listener.Running() && impl_->membership.joined &&
         !impl_->membership.sources.empty();
}

bool MulticastClient::OwnGroupsOnly() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->ownGroupsOnly;
}
