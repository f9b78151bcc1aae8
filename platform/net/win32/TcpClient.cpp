// The Windows side of TcpStream, TcpClient and TcpListener: blocking Winsock
// sockets. A disconnect from another thread shuts the socket down and cancels
// what is pending on it, so a blocked read or write returns at once; the
// handle itself is closed only after its last user has left it.
#include "platform/net/TcpClient.h"

// clang-format off
// Winsock 2 first: windows.h would bring in the old Winsock otherwise.
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/net/win32/Winsock.h"

namespace {

// Socket options of newer Windows versions, not in every SDK's headers.
constexpr int MaxRetransmitSecondsOption = 5;  // TCP_MAXRT
constexpr int KeepAliveCountOption = 16;       // TCP_KEEPCNT, Windows 10 1703 on

std::string FormatAddress(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// A name or dotted address to an IPv4 socket address. Windows' resolver has
// its own time-outs; a dotted address needs none.
sockaddr_in Resolve(const std::string& host, int port) {
  if (host.empty()) throw TcpError("Host name is empty.");
  if (port <= 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found)
    throw TcpError("Cannot resolve host " + host + ": " + SocketErrorText(rc ? rc : WSANO_DATA));
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

SocketHandle NewTcpSocket() {
  try {
    EnsureWinsock();
  } catch (const std::runtime_error& e) {
    throw TcpError(e.what());
  }
  // Not inherited by the programs a service might start.
  SocketHandle s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.Valid()) throw TcpError(SocketErrorText("Cannot create socket", ::WSAGetLastError()));
  return s;
}

bool SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

void SetNoDelay(SOCKET s) {
  // Frames are small and answered at once; do not hold them back.
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// A server that vanished without a word (cable, power) must not keep the
// client waiting for Windows' two hours: probes after 5 s of silence, every
// 2 s; unacknowledged data gives up after 10 s. Windows sends ten probes
// unless it takes a count (Windows 10 1703 on): about 25 s on older ones.
void SetKeepAlive(SOCKET s) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = 5000;
  values.keepaliveinterval = 2000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
  int probes = 3;
  ::setsockopt(s, IPPROTO_TCP, KeepAliveCountOption, reinterpret_cast<const char*>(&probes),
               sizeof probes);
  int maxRetransmitSeconds = 10;
  ::setsockopt(s, IPPROTO_TCP, MaxRetransmitSecondsOption,
               reinterpret_cast<const char*>(&maxRetransmitSeconds), sizeof maxRetransmitSeconds);
}

bool IsPeerGoneError(int err) {
  return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENETRESET ||
         err == WSAETIMEDOUT || err == WSAESHUTDOWN;
}

// Keep-alive probes that went unanswered end a read with one of these.
bool IsPeerLostError(int err) {
  return err == WSAETIMEDOUT || err == WSAENETRESET;
}

}  // namespace

struct TcpStream::Socket {
  explicit Socket(SocketHandle h) : handle(std::move(h)) {}
  SOCKET fd() const { return handle.get(); }
  SocketHandle handle;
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
  // Counted first, looked second (and the reverse in Disconnect): a write
  // that starts after a disconnect never blocks on a half-closed socket.
  if (sock->closedLocally) throw TcpError("Disconnected.");
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int n = ::send(sock->fd(), p, chunk, 0);
    if (n == SOCKET_ERROR) {
      const int err = ::WSAGetLastError();
      if (sock->closedLocally) throw TcpError("Disconnected.");
      if (IsPeerGoneError(err)) sock->peerGone = true;
      throw TcpError(SocketErrorText("Socket write failed", err));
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
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int n = ::recv(sock->fd(), p, chunk, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    const int err = n < 0 ? ::WSAGetLastError() : 0;
    if (sock->closedLocally) throw TcpError("Disconnected.");
    sock->peerGone = true;
    if (n == 0) throw TcpClosedError();
    if (IsPeerLostError(err)) throw TcpPeerLostError(SocketErrorText("Socket read failed", err));
    throw TcpError(SocketErrorText("Socket read failed", err));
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
    ::shutdown(sock->fd(), SD_BOTH);
  } else {
    // A zero linger makes the final close a reset instead of an orderly end.
    linger abortive{1, 0};
    ::setsockopt(sock->fd(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                 sizeof abortive);
    // Shutting the read side sends nothing; a writer stuck on a full send
    // buffer needs the write side shut as well.
    ::shutdown(sock->fd(), sock->writers > 0 ? SD_BOTH : SD_RECEIVE);
  }
  // A shutdown does not end a receive already waiting on Windows: cancel it.
  // One that starts later finds the socket shut and fails at once.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock->fd()), nullptr);
}

std::string TcpStream::PeerAddress() const {
  auto sock = Current();
  if (!sock) return {};
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getpeername(sock->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return FormatAddress(addr);
}

TcpClient::TcpClient() = default;
TcpClient::~TcpClient() = default;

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

void TcpClient::Connect() {
  if (Connected()) throw TcpError("Already connected.");
  // A connection the peer has ended is replaced.
  Disconnect(true);
  sockaddr_in addr = Resolve(host_, port_);
  {
    std::lock_guard<std::mutex> g(resolvedMutex_);
    resolved_ = ntohl(addr.sin_addr.s_addr);
  }
  SocketHandle s = NewTcpSocket();
  const SOCKET fd = s.get();
  SetBlocking(fd, false);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int started = ::WSAGetLastError();
    if (started != WSAEWOULDBLOCK) throw TcpError(SocketErrorText("Connect failed", started));
    // A refused attempt shows in the exception set, a made one in the write set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    const long long ms = ConnectTimeout.count() > 0 ? ConnectTimeout.count() : 0;
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int rc = ::select(0, nullptr, &writable, &failed, &limit);
    if (rc == 0) throw TcpError("Connect timed out.");
    if (rc == SOCKET_ERROR) throw TcpError(SocketErrorText("Connect failed", ::WSAGetLastError()));
    int err = 0;
    int len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err == 0 && FD_ISSET(fd, &failed)) err = WSAECONNREFUSED;
    if (err != 0) throw TcpError(SocketErrorText("Connect failed", err));
  }
  SetBlocking(fd, true);
  SetNoDelay(fd);
  SetKeepAlive(fd);
  Attach(std::make_shared<Socket>(std::move(s)));
}

// A listener waits for a client on an event together with a wake-up event
// that Close sets: a listening socket cannot be shut down to wake it.
struct TcpListener::Impl {
  SocketHandle socket;
  EventHandle accepted;
  EventHandle wake;
  std::atomic<bool> closed{false};
};

TcpListener::TcpListener() {
  try {
    EnsureWinsock();
    impl_ = std::make_unique<Impl>();
  } catch (const std::runtime_error& e) {
    throw TcpError(e.what());
  }
}

TcpListener::~TcpListener() {
  Close();
}

void TcpListener::Listen(const std::string& host, int port) {
  if (impl_->socket.Valid()) throw TcpError("Already listening.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw TcpError("Not an IPv4 address: " + host);
  }
  SocketHandle s = NewTcpSocket();
  // Windows' SO_REUSEADDR would let another program take the port over;
  // exclusive use is what a listener wants there.
  BOOL on = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 4) != 0) {
    throw TcpError(SocketErrorText("Cannot listen on " + host + ":" + std::to_string(port),
                                   ::WSAGetLastError()));
  }
  if (::WSAEventSelect(s.get(), impl_->accepted.get(), FD_ACCEPT) != 0)
    throw TcpError(SocketErrorText("Cannot listen", ::WSAGetLastError()));
  impl_->socket = std::move(s);
}

int TcpListener::LocalPort() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (!impl_->socket.Valid() ||
      ::getsockname(impl_->socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool TcpListener::Accept(TcpStream& stream, std::chrono::milliseconds timeout) {
  if (!impl_->socket.Valid() || impl_->closed) throw TcpError("Listener closed.");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ::WSAResetEvent(impl_->accepted.get());
    SOCKET client = ::accept(impl_->socket.get(), nullptr, nullptr);
    if (client != INVALID_SOCKET) {
      SocketHandle h(client);
      // An accepted socket inherits the listener's event selection and
      // non-blocking mode; the stream wants a plain blocking socket.
      ::WSAEventSelect(client, nullptr, 0);
      SetBlocking(client, true);
      SetNoDelay(client);
      stream.Disconnect(false);
      stream.Attach(std::make_shared<TcpStream::Socket>(std::move(h)));
      return true;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) throw TcpError(SocketErrorText("Accept failed", err));
    DWORD waitMs = WSA_INFINITE;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      waitMs = static_cast<DWORD>(left.count());
    }
    const WSAEVENT events[2] = {impl_->accepted.get(), impl_->wake.get()};
    const DWORD rc = ::WSAWaitForMultipleEvents(2, events, FALSE, waitMs, FALSE);
    if (impl_->closed) throw TcpError("Listener closed.");
    if (rc == WSA_WAIT_TIMEOUT) return false;
    if (rc == WSA_WAIT_FAILED)
      throw TcpError(SocketErrorText("Accept failed", ::WSAGetLastError()));
  }
}

void TcpListener::Close() {
  if (impl_->closed.exchange(true)) return;
  // Wakes a blocked Accept; the socket itself is closed by the destructor.
  ::WSASetEvent(impl_->wake.get());
}
