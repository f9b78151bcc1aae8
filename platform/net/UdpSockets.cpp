// The Linux side of TUdpServer and TMulticastClient: one non-blocking socket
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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MulticastClient.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/MainLoop.h"

namespace {

constexpr size_t DefaultBufferSize = 8192;
// Datagrams of one listener waiting for the main thread; more are dropped.
// About a second of the fastest live stream, a fraction of one under a flood.
constexpr size_t MaxQueuedDatagrams = 256;

std::string ErrnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFd& operator=(TFd&& other) noexcept {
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

// The hand-over of one listener's datagrams to the main thread: each waits as
// a task of the main loop, at most MaxQueuedDatagrams at a time. Shared by
// the listener and its queued tasks, which may outlive the listener: once
// ended, a task still queued hands nothing on.
class TMainThreadDelivery : public std::enable_shared_from_this<TMainThreadDelivery> {
 public:
  explicit TMainThreadDelivery(TDatagramHandler handler) : handler_(std::move(handler)) {}

  // Listener thread: queues a copy of the datagram, or counts it dropped.
  void Offer(const uint8_t* data, size_t size) {
    auto& loop = TMainLoop::Instance();
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (ended_) return;
      if (queued_ >= MaxQueuedDatagrams || !loop.Running()) {
        ++dropped_;
        return;
      }
      ++queued_;
    }
    // The slot is given back when the task has run or is discarded unrun.
    auto self = shared_from_this();
    std::shared_ptr<void> slot(nullptr, [self](void*) { self->Released(); });
    loop.Queue([self, slot, datagram = std::vector<uint8_t>(data, data + size)] {
      self->Deliver(datagram);
    });
  }

  // After End returns the handler does not run any more (End on the main
  // thread: it is not running, as End is never called from the handler).
  void End() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_ = true;
    idle_.wait(lock, [this] { return !inHandler_; });
  }

  uint64_t Dropped() const {
    std::lock_guard<std::mutex> g(mutex_);
    return dropped_;
  }

 private:
  void Deliver(const std::vector<uint8_t>& datagram) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (ended_) return;
      inHandler_ = true;
    }
    try {
      handler_(datagram.data(), datagram.size());
    } catch (...) {
      // A failing handler loses its datagram, never the listener.
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      inHandler_ = false;
    }
    idle_.notify_all();
  }

  void Released() {
    std::lock_guard<std::mutex> g(mutex_);
    --queued_;
  }

  TDatagramHandler handler_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t queued_ = 0;
  uint64_t dropped_ = 0;
  bool ended_ = false;
  bool inHandler_ = false;
};

// One socket with its listener thread.
class TListener {
 public:
  ~TListener() { Stop(); }

  void Start(TFd socket, size_t bufferSize, TDatagramDelivery delivery, TDatagramHandler handler) {
    TFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) throw ESocketError(ErrnoText("Could not create wake-up event", errno));
    socket_ = std::move(socket);
    wake_ = std::move(wake);
    if (delivery == TDatagramDelivery::MainThread) {
      toMain_ = std::make_shared<TMainThreadDelivery>(std::move(handler));
      thread_ = std::thread([this, bufferSize, to = toMain_] {
        Run(bufferSize, [&to](const uint8_t* data, size_t size) { to->Offer(data, size); });
      });
    } else {
      thread_ = std::thread([this, bufferSize, handler = std::move(handler)] { Run(bufferSize, handler); });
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
  void Run(size_t bufferSize, const TDatagramHandler& handler) {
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
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 || static_cast<size_t>(n) > buffer.size() || !handler) continue;
      const auto size = static_cast<size_t>(n);
      try {
        handler(buffer.data(), size);
      } catch (...) {
        // A failing handler loses its datagram, never the listener.
      }
    }
  }

  TFd socket_;
  TFd wake_;
  std::thread thread_;
  std::shared_ptr<TMainThreadDelivery> toMain_;
  uint64_t dropped_ = 0;  // of earlier activations
};

TFd BoundUdpSocket(uint16_t port, bool shared) {
  TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw ESocketError(ErrnoText("Could not create socket", errno));
  if (shared) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    throw ESocketError(ErrnoText("Could not bind socket to port " + std::to_string(port), errno));
  return fd;
}

bool ParseIPv4(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

}  // namespace

// ---------------------------------------------------------------- TUdpServer

struct TUdpServer::Impl {
  std::mutex mutex;
  uint16_t port = 0;
  uint16_t boundPort = 0;
  size_t bufferSize = DefaultBufferSize;
  TDatagramDelivery delivery = TDatagramDelivery::MainThread;
  TDatagramHandler handler;
  TListener listener;
};

TUdpServer::TUdpServer() : impl_(std::make_unique<Impl>()) {}
TUdpServer::~TUdpServer() { Deactivate(); }

void TUdpServer::SetDefaultPort(uint16_t port) { impl_->port = port; }
void TUdpServer::SetBufferSize(size_t size) { impl_->bufferSize = size ? size : 1; }
void TUdpServer::SetDelivery(TDatagramDelivery delivery) { impl_->delivery = delivery; }
void TUdpServer::SetOnRead(TDatagramHandler handler) { impl_->handler = std::move(handler); }

void TUdpServer::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  TFd fd = BoundUdpSocket(impl_->port, false);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener.Start(std::move(fd), impl_->bufferSize, impl_->delivery, impl_->handler);
  impl_->boundPort = ntohs(addr.sin_port);
}

void TUdpServer::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->listener.Stop();
  impl_->boundPort = 0;
}

bool TUdpServer::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}

uint16_t TUdpServer::BoundPort() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->boundPort;
}

uint64_t TUdpServer::DroppedDatagrams() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Dropped();
}

// ---------------------------------------------------------- TMulticastClient

bool IsMulticastGroup(const std::string& address) {
  in_addr a{};
  if (!ParseIPv4(address, a)) return false;
  return (ntohl(a.s_addr) >> 28) == 0xE;
}

struct TMulticastClient::Impl {
  std::mutex mutex;
  std::string group;
  uint16_t port = 0;
  size_t bufferSize = DefaultBufferSize;
  bool threaded = false;
  TDatagramHandler handler;
  ip_mreq membership{};
  TListener listener;
};

TMulticastClient::TMulticastClient() : impl_(std::make_unique<Impl>()) {}
TMulticastClient::~TMulticastClient() { Deactivate(); }

void TMulticastClient::SetMulticastGroup(const std::string& group) {
  if (!IsMulticastGroup(group)) throw ESocketError("Invalid multicast group address: " + group);
  impl_->group = group;
}
void TMulticastClient::SetBufferSize(size_t size) { impl_->bufferSize = size ? size : 1; }
void TMulticastClient::SetDefaultPort(uint16_t port) { impl_->port = port; }
void TMulticastClient::SetThreadedEvent(bool threaded) { impl_->threaded = threaded; }
void TMulticastClient::SetOnRead(TDatagramHandler handler) { impl_->handler = std::move(handler); }

void TMulticastClient::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  if (impl_->port == 0) throw ESocketError("Could not bind socket: no port given");
  in_addr group{};
  if (!ParseIPv4(impl_->group, group)) throw ESocketError("No multicast group given");
  // Several channels may share a port, each with its own group.
  TFd fd = BoundUdpSocket(impl_->port, true);
  int off = 0;
  // Only the joined group, not every group some other socket of this host joined.
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
    throw ESocketError(ErrnoText("Could not join multicast group " + impl_->group, errno));
  impl_->membership = mreq;
  impl_->listener.Start(std::move(fd), impl_->bufferSize,
                        impl_->threaded ? TDatagramDelivery::ListenerThread
                                        : TDatagramDelivery::MainThread,
                        impl_->handler);
}

void TMulticastClient::Deactivate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!impl_->listener.Running()) return;
  // Leave the group before the socket goes, as a member that says goodbye.
  ::setsockopt(impl_->listener.Socket(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &impl_->membership,
               sizeof impl_->membership);
  impl_->listener.Stop();
}

bool TMulticastClient::Active() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->listener.Running();
}
