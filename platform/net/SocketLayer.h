#pragma once
// The socket calls that Linux and Windows make differently, beneath the UDP
// listeners and the TCP stream of this folder, which both systems share. Its
// implementation is linux/SocketLayer.cpp or win32/SocketLayer.cpp. For use
// inside platform/net only.
//
// Addresses are IPv4 in host byte order (10.0.0.1 is 0x0A000001); 0 stands
// for any address, a source of 0 for any sender. A call that fails returns
// a system error code, or leaves it for LastSocketError as errno would.
//
// Threads: a socket belongs to its owner; SocketWaiter::Wake,
// DatagramBatchReader::Wake, ShutDown and SetAbortiveClose may be called from
// any thread while another one is blocked on the socket. Only the
// constructors of SocketWaiter, DatagramBatchReader and HostResolver throw
// (SocketError; std::bad_alloc aside).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A descriptor on Linux, a SOCKET on Windows: both fit, and both systems'
// invalid value is all bits set.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket NoSocket = -1;

void CloseSocket(NativeSocket s);

// Closes its socket when it goes.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(NativeSocket s) : socket_(s) {}
  ~SocketHandle() { Reset(); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SocketHandle(SocketHandle&& other) noexcept : socket_(other.Release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      socket_ = other.Release();
    }
    return *this;
  }
  NativeSocket get() const { return socket_; }
  bool Valid() const { return socket_ != NoSocket; }
  NativeSocket Release() {
    const NativeSocket s = socket_;
    socket_ = NoSocket;
    return s;
  }
  void Reset() {
    if (socket_ != NoSocket) CloseSocket(socket_);
    socket_ = NoSocket;
  }

 private:
  NativeSocket socket_ = NoSocket;
};

// The code of this thread's last failed socket call.
int LastSocketError();
// The system's text for a code, worded as Linux words it on both systems so
// that a log reads the same.
std::string SocketErrorText(int code);
inline std::string SocketErrorText(const std::string& what, int code) {
  return what + ": " + SocketErrorText(code);
}
// A non-blocking call that found nothing to do.
bool IsWouldBlock(int code);

bool ParseIPv4(const std::string& text, uint32_t& address);

// ------------------------------------------------------------ any socket

enum class SocketKind { Datagram, Stream };
// A blocking socket that programs we might start do not inherit; invalid on
// failure.
SocketHandle OpenSocket(SocketKind kind);
bool SetBlocking(NativeSocket s, bool blocking);

enum class PortUse {
  Own,        // a unicast UDP port: nobody else's
  Shared,     // several multicast channels on one port
  Listening,  // a TCP listener, bound again at once after a restart
};
void SetPortUse(NativeSocket s, PortUse use);
// 0 or the error code.
int BindIPv4(NativeSocket s, uint32_t address, uint16_t port);
uint16_t LocalPort(NativeSocket s);  // 0 when unknown
bool PeerOf(NativeSocket s, uint32_t& address, uint16_t& port);

// Waits until a socket has a datagram or a client to accept, or another
// thread wakes it, whichever comes first.
class SocketWaiter {
 public:
  SocketWaiter();  // throws SocketError
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Once, from the owner, before the first Wait; leaves the socket
  // non-blocking. False with LastSocketError when the system refuses.
  bool Watch(NativeSocket s);
  enum class Outcome { Ready, Woken, TimedOut, Failed };
  // timeout negative: without limit. A wake-up wins over a ready socket.
  Outcome Wait(std::chrono::milliseconds timeout);
  // Any thread; every Wait from now on returns Woken.
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ------------------------------------------------------------- datagrams

struct Datagram {
  enum class Kind {
    Taken,       // `size` bytes from `sender` are in the buffer
    TooLong,     // longer than the buffer: dropped whole
    OtherGroup,  // sent to a group this socket did not join
    Drained,     // nothing more to read now
    Failed,
  };
  Kind kind = Kind::Drained;
  size_t size = 0;
  uint32_t sender = 0;
};

// Reads the datagrams of one socket bound to any address, and keeps out the
// groups other sockets of the host joined on its port: the system is asked
// to (Linux), or each datagram's destination is read and checked (Windows,
// where Wine passes on whatever Linux delivers to the port).
class DatagramReader {
 public:
  // group: the one group the socket joins; none for a unicast port, which
  // then hears no group at all.
  DatagramReader(NativeSocket s, std::optional<uint32_t> group);
  ~DatagramReader();
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // False when the system would not keep other groups away.
  bool OwnGroupsOnly() const;
  // Never blocks (the socket is non-blocking).
  Datagram Receive(uint8_t* data, size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for the datagrams of one socket and reads what has come a batch at a
// time, so that a listener wakes once for every datagram waiting, not once
// for each. Linux blocks in one call that returns them all, up to the batch
// (recvmmsg); Windows waits on the socket and reads one at a time. Other
// groups are kept out as DatagramReader does.
class DatagramBatchReader {
 public:
  // `size`: the largest datagram taken; `batch`: how many one Wait reads at
  // most. Takes the socket's reading over and may change whether it blocks.
  // Throws SocketError.
  DatagramBatchReader(NativeSocket s, std::optional<uint32_t> group, size_t size, size_t batch);
  ~DatagramBatchReader();
  DatagramBatchReader(const DatagramBatchReader&) = delete;
  DatagramBatchReader& operator=(const DatagramBatchReader&) = delete;

  bool OwnGroupsOnly() const;
  enum class Outcome { Ready, Woken, Failed };
  // Blocks until a datagram has come or Wake is called; a wake-up wins.
  // Ready: Count() datagrams were read (possibly none), the i-th's bytes at
  // Data(i). Failed: the socket cannot be read any more.
  Outcome Wait();
  size_t Count() const { return batch_.count; }
  const Datagram& At(size_t i) const { return batch_.got[i]; }
  const uint8_t* Data(size_t i) const { return batch_.bytes.data() + i * batch_.size; }
  // Any thread; every Wait from now on returns Woken.
  void Wake();

 private:
  // One slot of `size` bytes per datagram of a batch; the last Wait's count.
  struct Batch {
    Batch(size_t largest, size_t most)
        : size(largest ? largest : 1), bytes(size * (most ? most : 1)), got(most ? most : 1) {}
    size_t size;
    std::vector<uint8_t> bytes;
    std::vector<Datagram> got;
    size_t count = 0;
    uint8_t* Slot(size_t i) { return bytes.data() + i * size; }
  };
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Batch batch_;
};

// The local addresses of the interfaces to join a group on besides the one
// the system picks for it.
std::vector<uint32_t> MulticastInterfaces(NativeSocket s);
// 0 or the error code; local is the interface's address (0: the system's pick).
int JoinGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local);
void LeaveGroup(NativeSocket s, uint32_t group, uint32_t source, uint32_t local);

// ---------------------------------------------------------------- streams

// Looks names up with a bound on the time it takes. The system's resolver
// is asked for one try of about the bound at each name server (Linux), or
// its answer is not waited for longer than the bound (Windows).
class HostResolver {
 public:
  HostResolver();
  ~HostResolver();  // may wait for a lookup already given up to end
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // A name (not a dotted address) to its first IPv4 address; false with the
  // reason ("Name or service not known" and the like).
  bool Resolve(const std::string& host, std::chrono::milliseconds limit, uint32_t& address,
               std::string& failure);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ConnectOutcome {
  bool timedOut = false;
  int error = 0;  // 0: connected
};
// On a non-blocking socket; timeout negative: as long as the system tries.
ConnectOutcome ConnectWithin(NativeSocket s, uint32_t address, uint16_t port,
                             std::chrono::milliseconds timeout);

struct KeepAliveTimes {
  std::chrono::seconds idle;      // silence before the first probe
  std::chrono::seconds interval;  // between probes
  int probes;                     // unanswered ones that end the connection
  std::chrono::seconds giveUp;    // unacknowledged data that ends it
};
void SetKeepAlive(NativeSocket s, const KeepAliveTimes& times);
void SetNoDelay(NativeSocket s);

// Bytes sent (at least 1) or -1; never raises a signal for a closed peer.
long SendSome(NativeSocket s, const char* data, size_t size);
// Bytes read, 0 at the peer's end of stream, or -1.
long ReceiveSome(NativeSocket s, char* data, size_t size);
// A send or receive error that says the connection is gone.
bool IsPeerGoneError(int code);
// A receive error that says the peer stopped answering (keep-alives).
bool IsPeerLostError(int code);

enum class ShutdownSides { Receive, Both };
// Also ends a send or receive already blocked on the socket in another thread.
void ShutDown(NativeSocket s, ShutdownSides sides);
// The final close resets the connection instead of ending it in order.
void SetAbortiveClose(NativeSocket s);

bool ListenOn(NativeSocket s, int backlog);
// A client waiting on a listening socket as a blocking socket; invalid
// with LastSocketError (IsWouldBlock: none waiting) otherwise.
SocketHandle AcceptClient(NativeSocket listener);
