#include "platform/net/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::string FormatAddress(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// A name or dotted address to an IPv4 socket address. A resolver that does
// not answer (a DNS outage) must not hold the caller for its own default of
// several tries of several seconds at each name server: this thread's
// resolver gets one try of about `limit` at each.
sockaddr_in Resolve(const std::string& host, int port, std::chrono::milliseconds limit) {
  if (host.empty()) throw TcpError("Host name is empty.");
  if (port <= 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A dotted address needs no resolver.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  if (res_init() == 0) {
    _res.retrans = static_cast<int>(std::max<long long>(1, (limit.count() + 999) / 1000));
    _res.retry = 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw TcpError("Cannot resolve host " + host + ": " + gai_strerror(rc));
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

// One socket of one connection. Whoever uses it holds a reference, so the
// descriptor is closed only after the last blocked read or write has left it:
// a disconnect from another thread shuts it down, never closes it under a reader.
struct TcpStream::Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  const int fd;
  std::atomic<bool> closedLocally{false};
  std::atomic<bool> peerGone{false};  // end of stream or a broken connection seen
  std::atomic<int> writers{0};
};

struct TcpStream::State {
  mutable std::mutex mutex;
  std::shared_ptr<Socket> current;
};

TcpStream::TcpStream() : state_(std::make_unique<State>()) {}

TcpStream::~TcpStream() {
  Disconnect(false);
}

void TcpStream::Attach(std::shared_ptr<Socket> socket) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->current = std::move(socket);
}

std::shared_ptr<TcpStream::Socket> TcpStream::Current() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->current;
}

void TcpStream::WriteBuffer(const void* data, size_t size) {
  auto sock = Current();
  if (!sock) throw TcpError("Not Connected.");
  sock->writers++;
  struct Leave {
    Socket& s;
    ~Leave() { s.writers--; }
  } leave{*sock};
  // A Disconnect that looked at the writer count before we counted ourselves
  // in left the write side open: such a send could block until the user
  // time-out. Counted first, looked second (and the reverse in Disconnect),
  // one of the two sees the other.
  if (sock->closedLocally) throw TcpError("Disconnected.");
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(sock->fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (sock->closedLocally) throw TcpError("Disconnected.");
      if (err == EPIPE || err == ECONNRESET) sock->peerGone = true;
      throw TcpError(ErrnoText("Socket write failed", err));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void TcpStream::ReadBytes(void* data, size_t size) {
  auto sock = Current();
  if (!sock) throw TcpError("Not Connected.");
  auto p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(sock->fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) continue;
    if (sock->closedLocally) throw TcpError("Disconnected.");
    sock->peerGone = true;
    if (n == 0) throw TcpClosedError();
    if (err == ETIMEDOUT) throw TcpPeerLostError(ErrnoText("Socket read failed", err));
    throw TcpError(ErrnoText("Socket read failed", err));
  }
}

bool TcpStream::Connected() const {
  auto sock = Current();
  return sock && !sock->closedLocally && !sock->peerGone;
}

void TcpStream::Disconnect(bool notifyPeer) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    sock.swap(state_->current);
  }
  if (!sock) return;
  sock->closedLocally = true;
  if (notifyPeer) {
    ::shutdown(sock->fd, SHUT_RDWR);
    return;
  }
  // A zero linger makes the final close a reset instead of an orderly end.
  linger abortive{1, 0};
  ::setsockopt(sock->fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  // Shutting the read side wakes a blocked reader without sending anything;
  // a writer stuck on a full send buffer needs the write side shut as well.
  ::shutdown(sock->fd, sock->writers > 0 ? SHUT_RDWR : SHUT_RD);
}

std::string TcpStream::PeerAddress() const {
  auto sock = Current();
  if (!sock) return {};
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return FormatAddress(addr);
}

TcpClient::TcpClient() = default;

void TcpClient::SetRemoteHost(const std::string& host) {
  if (host == host_) return;
  host_ = host;
  std::lock_guard<std::mutex> g(resolvedMutex_);
  resolved_ = 0;
}

uint32_t TcpClient::ResolvedAddress() const {
  std::lock_guard<std::mutex> g(resolvedMutex_);
  return resolved_;
}
TcpClient::~TcpClient() = default;

void TcpClient::Connect() {
  if (Connected()) throw TcpError("Already connected.");
  // A connection the peer has ended is replaced.
  Disconnect(true);
  sockaddr_in addr = Resolve(host_, port_, ConnectTimeout);
  {
    std::lock_guard<std::mutex> g(resolvedMutex_);
    resolved_ = ntohl(addr.sin_addr.s_addr);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw TcpError(ErrnoText("Cannot create socket", errno));
  auto sock = std::make_shared<Socket>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw TcpError(ErrnoText("Connect failed", errno));
    pollfd pfd{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, static_cast<int>(ConnectTimeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) throw TcpError("Connect timed out.");
    if (rc < 0) throw TcpError(ErrnoText("Connect failed", errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw TcpError(ErrnoText("Connect failed", err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  // Frames are small and answered at once; do not hold them back.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A server that vanished without a word (cable, power) must not keep the
  // client waiting for the kernel's quarter of an hour: keep-alives left
  // unacknowledged this long break the connection, and the monitor reconnects.
  unsigned int userTimeoutMs = 10000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  // Unacknowledged data is not enough: a client that waits for a streamed file
  // sends nothing. Probes after 5 s of silence, every 2 s, give up after 3
  // (or at the 10 s above): a dead server is noticed in every state.
  int idle = 5, interval = 2, probes = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  Attach(std::move(sock));
}

struct TcpListener::Impl {
  int fd = -1;
  std::atomic<bool> closed{false};
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) {}

TcpListener::~TcpListener() {
  Close();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

void TcpListener::Listen(const std::string& host, int port) {
  if (impl_->fd >= 0) throw TcpError("Already listening.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw TcpError("Not an IPv4 address: " + host);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw TcpError(ErrnoText("Cannot create socket", errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    int err = errno;
    ::close(fd);
    throw TcpError(
        ErrnoText(("Cannot listen on " + host + ":" + std::to_string(port)).c_str(), err));
  }
  impl_->fd = fd;
}

int TcpListener::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (impl_->fd < 0 || ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool TcpListener::Accept(TcpStream& stream, std::chrono::milliseconds timeout) {
  if (impl_->fd < 0 || impl_->closed) throw TcpError("Listener closed.");
  pollfd pfd{impl_->fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (impl_->closed) throw TcpError("Listener closed.");
  if (rc < 0) throw TcpError(ErrnoText("Accept failed", errno));
  if (rc == 0) return false;
  int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw TcpError(ErrnoText("Accept failed", errno));
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  stream.Disconnect(false);
  stream.Attach(std::make_shared<TcpStream::Socket>(fd));
  return true;
}

void TcpListener::Close() {
  if (impl_->closed.exchange(true)) return;
  // Wakes a blocked poll; the descriptor itself is closed by the destructor.
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}
