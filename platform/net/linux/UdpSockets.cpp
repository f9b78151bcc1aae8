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

  void Start(Fd socket, size_t bufferSize, DatagramDelivery delivery, DatagramHandler handler) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw SocketError(ErrnoText("Could not create wake-up event", errno));
    socket_ = std::move(socket);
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
  void Run(size_t bufferSize, const DatagramHandler& handler) {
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
      const ssize_t n =
          ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 || static_cast<size_t>(n) > buffer.size() || !handler) continue;
      const auto size = static_cast<size_t>(n);
      try {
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
  Fd fd = BoundUdpSocket(impl_->port, false);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener.Start(std::move(fd), impl_->bufferSize, impl_->delivery, impl_->handler);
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
  ip_mreq membership{};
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
  Fd fd = BoundUdpSocket(impl_->port, true);
  int off = 0;
  // Only the joined group, not every group some other socket of this host joined.
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
    throw SocketError(ErrnoText("Could not join multicast group " + impl_->group, errno));
  impl_->membership = mreq;
  impl_->listener.Start(
      std::move(fd), impl_->bufferSize,
      impl_->threaded ? DatagramDelivery::ListenerThread : DatagramDelivery::MainThread,
      impl_->handler);
}

void MulticastClient::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!impl_->listener.Running()) return;
  // Leave the group before the socket goes, as a member that says goodbye.
  ::setsockopt(impl_->listener.Socket(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &impl_->membership,
               sizeof impl_->membership);
  impl_->listener.Stop();
}

bool MulticastClient::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}
