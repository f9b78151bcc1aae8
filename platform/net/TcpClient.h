#pragma once
// Blocking IPv4 TCP for the control channel: connect with a time-out, write
// a whole buffer, read exactly n bytes with no time-out, a connection test
// that never takes bytes off the connection, and a disconnect that any thread
// may call to make a blocked read return at once.
//
// Threads (TcpStream, TcpClient): one reader thread at a time calls
// ReadBytes or ReadSome; writers serialise whole messages among themselves (the caller's
// lock); Connected and Disconnect may be called from any thread, also while a
// read or write is blocked. Connect and the Host/Port/ConnectTimeout setters
// belong to one owner thread (the connection monitor) and must not run while
// another thread is still inside Connect. Failures throw TcpError with a
// readable message; Connected and Disconnect never throw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

class HostResolver;

class TcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer closed the connection while we were reading from it.
class TcpClosedError : public TcpError {
 public:
  TcpClosedError() : TcpError("Connection Closed Gracefully.") {}
};

// The peer stopped answering: keep-alive probes or unacknowledged data went
// without a reply for too long (power cut, cable, a reset that got lost).
class TcpPeerLostError : public TcpError {
 public:
  using TcpError::TcpError;
};

// One connected socket (or none); the operations common to both ends.
class TcpStream {
 public:
  TcpStream();
  virtual ~TcpStream();  // closes without notifying the peer
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Sends all `size` bytes or throws.
  void WriteBuffer(const void* data, size_t size);
  // Blocks until exactly `size` bytes have arrived; throws TcpClosedError
  // when the peer has closed, TcpPeerLostError when it stopped answering, TcpError
  // on any other failure or a local close.
  void ReadBytes(void* data, size_t size);
  // Blocks until at least one byte has arrived and returns how many (at most
  // `size`) it took; throws as ReadBytes does.
  size_t ReadSome(void* data, size_t size);
  // False once the connection was closed on this side, or once a read met the
  // peer's close. Looks at state only: no bytes are taken off the connection.
  bool Connected() const;
  // Closes the connection. notifyPeer: an orderly close (the peer reads end of
  // stream); otherwise an abortive one (the peer sees a reset). A read or
  // write blocked in another thread returns at once with an error.
  void Disconnect(bool notifyPeer = true);

  // Address of the peer as "a.b.c.d:port", empty when not connected.
  std::string PeerAddress() const;

 protected:
  friend class TcpListener;
  struct Socket;
  void Attach(std::shared_ptr<Socket> socket);
  std::shared_ptr<Socket> Current() const;

 private:
  // One receive of at most `size` (> 0) bytes: how many came, or the throw
  // that ReadBytes documents.
  static size_t ReceiveOnce(Socket& sock, char* data, size_t size);
  struct State;
  std::unique_ptr<State> state_;
};

class TcpClient : public TcpStream {
 public:
  TcpClient();
  ~TcpClient() override;  // may wait for a lookup given up on to end by itself

  void SetRemoteHost(const std::string& host);
  void SetRemotePort(int port) { port_ = port; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  std::chrono::milliseconds ConnectTimeout{1000};

  // Resolves Host (name or dotted address, IPv4; a name server that does not
  // answer costs about ConnectTimeout, at each one the resolver asks where
  // the system takes the bound itself) and connects within
  // ConnectTimeout, replacing a connection that the peer has ended. Keep-alive
  // probes after a few seconds of silence notice a peer that vanished within
  // about 15 s, also while nothing is sent. Throws TcpError when still
  // connected, when Host is empty, unknown or not resolved, and when the
  // attempt is refused or times out.
  void Connect();

  // The IPv4 address (host byte order) that Connect last resolved Host to,
  // whether or not the connection then stood; 0 before any for this Host.
  // Any thread.
  uint32_t ResolvedAddress() const;

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<HostResolver> resolver_;
  mutable std::mutex resolvedMutex_;
  uint32_t resolved_ = 0;  // for host_; 0 once host_ changes
};

// A listening IPv4 socket, for the commissioning tool and for tests.
//
// Threads: one owner thread calls Listen and Accept; Close may be called from
// any thread and makes a blocked Accept throw.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds host:port (port 0 picks a free one) and listens; throws TcpError.
  void Listen(const std::string& host, int port);
  int LocalPort() const;
  // Waits up to `timeout` (negative: without limit) for a client and attaches
  // it to `stream`; false on time-out. Throws TcpError when closed or failing.
  bool Accept(TcpStream& stream, std::chrono::milliseconds timeout);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
