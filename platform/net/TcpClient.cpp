// TcpStream, TcpClient and TcpListener on both systems, over blocking
// sockets. A disconnect from another thread shuts the socket down, which
// makes a blocked read or write return at once; the socket itself is closed
// only after its last user has left it.
#include "platform/net/TcpClient.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/net/SocketLayer.h"
#include "platform/net/UdpServer.h"

namespace {

std::string FormatAddress(uint32_t address, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF, port);
  return text;
}

// A name or dotted address to an IPv4 address. A resolver that does not
// answer (a DNS outage) must not hold the caller much longer than `limit`.
uint32_t Resolve(HostResolver& resolver, const std::string& host, int port,
                 std::chrono::milliseconds limit) {
  if (host.empty()) throw TcpError("Host name is empty.");
  if (port <= 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  uint32_t address = 0;
  // A dotted address needs no resolver.
  if (ParseIPv4(host, address)) return address;
  std::string failure;
  if (!resolver.Resolve(host, limit, address, failure))
    throw TcpError("Cannot resolve host " + host + ": " + failure);
  return address;
}

// The control connection: frames are small and answered at once, and a
// server that vanished without a word (cable, power) must not keep the
// client waiting for the system's own hours or quarter of an hour. Probes
// after 5 s of silence, every 2 s, give up after 3, since a client that
// waits for a streamed file sends nothing; unacknowledged data gives up
// after 10 s. Either way the monitor then reconnects.
constexpr KeepAliveTimes ControlKeepAlive{std::chrono::seconds(5), std::chrono::seconds(2), 3,
                                          std::chrono::seconds(10)};

}  // namespace

// One socket of one connection. Whoever uses it holds a reference, so the
// socket is closed only after the last blocked read or write has left it:
// a disconnect from another thread shuts it down, never closes it under a reader.
struct TcpStream::Socket {
  explicit Socket(SocketHandle h) : handle(std::move(h)) {}
  NativeSocket fd() const { return handle.get(); }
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
  // A Disconnect that looked at the writer count before we counted ourselves
  // in left the write side open: such a send could block until the peer
  // gives up. Counted first, looked second (and the reverse in Disconnect),
  // one of the two sees the other.
  if (sock->closedLocally) throw TcpError("Disconnected.");
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = SendSome(sock->fd(), p, size);
    if (n < 0) {
      const int err = LastSocketError();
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
    const size_t n = ReceiveOnce(*sock, p, size);
    p += n;
    size -= n;
  }
}

size_t TcpStream::ReadSome(void* data, size_t size) {
  auto sock = Current();
  if (!sock) throw TcpError("Not Connected.");
  return size == 0 ? 0 : ReceiveOnce(*sock, static_cast<char*>(data), size);
}

size_t TcpStream::ReceiveOnce(Socket& sock, char* data, size_t size) {
  const long n = ReceiveSome(sock.fd(), data, size);
  if (n > 0) return static_cast<size_t>(n);
  const int err = n < 0 ? LastSocketError() : 0;
  if (sock.closedLocally) throw TcpError("Disconnected.");
  sock.peerGone = true;
  if (n == 0) throw TcpClosedError();
  if (IsPeerLostError(err)) throw TcpPeerLostError(SocketErrorText("Socket read failed", err));
  throw TcpError(SocketErrorText("Socket read failed", err));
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
    ShutDown(sock->fd(), ShutdownSides::Both);
    return;
  }
  // Shutting the read side wakes a blocked reader without sending anything;
  // a writer stuck on a full send buffer needs the write side shut as well.
  SetAbortiveClose(sock->fd());
  ShutDown(sock->fd(), sock->writers > 0 ? ShutdownSides::Both : ShutdownSides::Receive);
}

std::string TcpStream::PeerAddress() const {
  auto sock = Current();
  if (!sock) return {};
  uint32_t address = 0;
  uint16_t port = 0;
  if (!PeerOf(sock->fd(), address, port)) return {};
  return FormatAddress(address, port);
}

TcpClient::TcpClient() : resolver_(std::make_unique<HostResolver>()) {}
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
  const uint32_t address = Resolve(*resolver_, host_, port_, ConnectTimeout);
  {
    std::lock_guard<std::mutex> g(resolvedMutex_);
    resolved_ = address;
  }
  SocketHandle s = OpenSocket(SocketKind::Stream);
  if (!s.Valid()) throw TcpError(SocketErrorText("Cannot create socket", LastSocketError()));
  SetBlocking(s.get(), false);
  const ConnectOutcome outcome =
      ConnectWithin(s.get(), address, static_cast<uint16_t>(port_), ConnectTimeout);
  if (outcome.timedOut) throw TcpError("Connect timed out.");
  if (outcome.error != 0) throw TcpError(SocketErrorText("Connect failed", outcome.error));
  SetBlocking(s.get(), true);
  SetNoDelay(s.get());
  SetKeepAlive(s.get(), ControlKeepAlive);
  Attach(std::make_shared<Socket>(std::move(s)));
}

// Accept waits for a client together with a wake-up that Close raises.
struct TcpListener::Impl {
  SocketHandle socket;
  SocketWaiter waiter;
  std::atomic<bool> closed{false};
};

TcpListener::TcpListener() {
  try {
    impl_ = std::make_unique<Impl>();
  } catch (const SocketError& e) {
    throw TcpError(e.what());
  }
}

TcpListener::~TcpListener() {
  Close();
}

void TcpListener::Listen(const std::string& host, int port) {
  if (impl_->socket.Valid()) throw TcpError("Already listening.");
  if (port < 0 || port > 65535) throw TcpError("Invalid port " + std::to_string(port) + ".");
  uint32_t address = 0;
  if (!ParseIPv4(host, address)) throw TcpError("Not an IPv4 address: " + host);
  SocketHandle s = OpenSocket(SocketKind::Stream);
  if (!s.Valid()) throw TcpError(SocketErrorText("Cannot create socket", LastSocketError()));
  SetPortUse(s.get(), PortUse::Listening);
  int error = BindIPv4(s.get(), address, static_cast<uint16_t>(port));
  if (error == 0 && !ListenOn(s.get(), 4)) error = LastSocketError();
  if (error != 0)
    throw TcpError(SocketErrorText("Cannot listen on " + host + ":" + std::to_string(port), error));
  if (!impl_->waiter.Watch(s.get()))
    throw TcpError(SocketErrorText("Cannot listen", LastSocketError()));
  impl_->socket = std::move(s);
}

int TcpListener::LocalPort() const {
  return impl_->socket.Valid() ? ::LocalPort(impl_->socket.get()) : 0;
}

bool TcpListener::Accept(TcpStream& stream, std::chrono::milliseconds timeout) {
  if (!impl_->socket.Valid() || impl_->closed) throw TcpError("Listener closed.");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    SocketHandle client = AcceptClient(impl_->socket.get());
    if (client.Valid()) {
      SetNoDelay(client.get());
      stream.Disconnect(false);
      stream.Attach(std::make_shared<TcpStream::Socket>(std::move(client)));
      return true;
    }
    const int err = LastSocketError();
    if (!IsWouldBlock(err)) throw TcpError(SocketErrorText("Accept failed", err));
    auto wait = std::chrono::milliseconds(-1);
    if (timeout.count() >= 0) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (wait.count() <= 0) return false;
    }
    const SocketWaiter::Outcome outcome = impl_->waiter.Wait(wait);
    if (impl_->closed) throw TcpError("Listener closed.");
    if (outcome == SocketWaiter::Outcome::TimedOut) return false;
    if (outcome == SocketWaiter::Outcome::Failed)
      throw TcpError(SocketErrorText("Accept failed", LastSocketError()));
  }
}

void TcpListener::Close() {
  if (impl_->closed.exchange(true)) return;
  // Wakes a blocked Accept; the socket itself is closed by the destructor.
  impl_->waiter.Wake();
}
