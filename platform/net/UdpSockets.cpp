// UdpServer and MulticastClient on both systems: one socket and one listener
// thread each, asleep on the socket until datagrams come or Deactivate wakes
// it, so stopping never waits for traffic; each wake-up takes every datagram
// that has come meanwhile (up to a batch). Datagrams for the main thread are
// queued there and never wait for it: a listener keeps reading however busy
// the main thread is.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MulticastClient.h"
#include "platform/net/SocketLayer.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

namespace {

constexpr size_t DefaultBufferSize = 8192;
// Datagrams read per wake-up at most before the listener looks at its
// wake-up again: a flood never keeps Deactivate waiting. A paced sender's
// datagrams come one per wake-up; a burst after a stall is read in one go.
constexpr size_t BatchPerWake = 16;

// One socket with its listener thread.
class Listener {
 public:
  ~Listener() { Stop(); }

  // Returns whether the socket hears its own groups only (see DatagramReader).
  bool Start(SocketHandle socket, size_t bufferSize, DatagramHandler handler, SenderCheck check,
             std::optional<uint32_t> group) {
    reader_ = std::make_unique<DatagramBatchReader>(socket.get(), group, bufferSize, BatchPerWake);
    socket_ = std::move(socket);
    thread_ = std::thread(
        [this, handler = std::move(handler), check = std::move(check)] { Run(handler, check); });
    return reader_->OwnGroupsOnly();
  }

  void Stop() {
    if (!thread_.joinable()) return;
    reader_->Wake();
    thread_.join();
    reader_.reset();
    socket_.Reset();
  }

  bool Running() const { return thread_.joinable(); }
  NativeSocket Socket() const { return socket_.get(); }

 private:
  void Run(const DatagramHandler& handler, const SenderCheck& check) {
    if (const uint16_t port = LocalPort(socket_.get()))
      SetCurrentThreadName("rx " + std::to_string(port));
    for (;;) {
      if (reader_->Wait() != DatagramBatchReader::Outcome::Ready) return;
      for (size_t i = 0; i < reader_->Count(); ++i) {
        const Datagram& d = reader_->At(i);
        if (d.kind != Datagram::Kind::Taken || !handler) continue;
        try {
          if (check && !check(d.sender)) continue;
          handler(reader_->Data(i), d.size);
        } catch (const std::exception&) {
          // The datagram is lost, the listener is not.
        }
      }
    }
  }

  SocketHandle socket_;
  std::unique_ptr<DatagramBatchReader> reader_;
  std::thread thread_;
};

SocketHandle BoundUdpSocket(uint16_t port, PortUse use) {
  SocketHandle s = OpenSocket(SocketKind::Datagram);
  if (!s.Valid()) throw SocketError(SocketErrorText("Could not create socket", LastSocketError()));
  SetPortUse(s.get(), use);
  if (const int error = BindIPv4(s.get(), 0, port))
    throw SocketError(
        SocketErrorText("Could not bind socket to port " + std::to_string(port), error));
  return s;
}

// The group memberships of one socket: for any sender, or one per named
// sender (source-specific), on every interface joined.
struct Membership {
  uint32_t group = 0;
  std::vector<uint32_t> sources;     // empty: any sender
  std::vector<uint32_t> interfaces;  // where joined; empty: not joined
};

// The first `count` of `sources` (or the membership for any sender) on one
// interface.
void LeaveOn(NativeSocket s, uint32_t group, const std::vector<uint32_t>& sources, uint32_t local,
             size_t count) {
  if (sources.empty()) {
    LeaveGroup(s, group, 0, local);
    return;
  }
  for (size_t i = 0; i < count && i < sources.size(); ++i) LeaveGroup(s, group, sources[i], local);
}

// All of `sources` (or any sender) on one interface, or nothing: 0 or the
// error code.
int JoinOn(NativeSocket s, uint32_t group, const std::vector<uint32_t>& sources, uint32_t local) {
  if (sources.empty()) return JoinGroup(s, group, 0, local);
  for (size_t i = 0; i < sources.size(); ++i) {
    if (const int error = JoinGroup(s, group, sources[i], local)) {
      LeaveOn(s, group, sources, local, i);
      return error;
    }
  }
  return 0;
}

void Leave(NativeSocket s, Membership& m) {
  for (const uint32_t local : m.interfaces) LeaveOn(s, m.group, m.sources, local, m.sources.size());
  m.interfaces.clear();
}

// Joins the group on the interface the system picks for it and on every
// other one it names for multicast, so a PC with a second network card for
// the paging network hears its channels too: for every source of `sources`,
// or for any sender when it is empty or when the system refuses a
// source-specific join. Throws SocketError when the group is joined nowhere.
Membership Join(NativeSocket s, uint32_t group, const std::vector<uint32_t>& sources,
                const std::string& groupText) {
  std::vector<uint32_t> candidates{0};
  for (const uint32_t local : MulticastInterfaces(s)) candidates.push_back(local);
  Membership m{group, sources, {}};
  size_t first = 0;
  if (!m.sources.empty()) {
    if (JoinOn(s, group, m.sources, candidates[0]) == 0) {
      m.interfaces.push_back(candidates[0]);
      first = 1;
    } else {
      m.sources.clear();
    }
  }
  int firstError = 0;
  for (size_t i = first; i < candidates.size(); ++i) {
    const int error = JoinOn(s, group, m.sources, candidates[i]);
    if (error == 0) {
      m.interfaces.push_back(candidates[i]);
    } else if (firstError == 0) {
      // Joining the interface the system picked a second time fails too;
      // only a group joined nowhere is a failure.
      firstError = error;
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
void UdpServer::SetOnRead(DatagramHandler handler) {
  impl_->handler = std::move(handler);
}
void UdpServer::SetSenderCheck(SenderCheck check) {
  impl_->check = std::move(check);
}

void UdpServer::Activate() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (impl_->listener.Running()) return;
  SocketHandle s = BoundUdpSocket(impl_->port, PortUse::Own);
  const uint16_t bound = LocalPort(s.get());
  // A unicast port hears no group at all, not even one another program joined.
  impl_->ownGroupsOnly = impl_->listener.Start(std::move(s), impl_->bufferSize, impl_->handler,
                                               impl_->check, std::nullopt);
  impl_->boundPort = bound;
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

// ---------------------------------------------------------- MulticastClient

bool IsMulticastGroup(const std::string& address) {
  uint32_t a = 0;
  return ParseIPv4(address, a) && (a >> 28) == 0xE;
}

struct MulticastClient::Impl {
  std::mutex mutex;
  std::string group;
  uint16_t port = 0;
  size_t bufferSize = DefaultBufferSize;
  DatagramHandler handler;
  SenderCheck check;
  std::vector<uint32_t> sources;  // wanted; empty: any sender
  Membership membership;          // made, while active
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
void MulticastClient::SetOnRead(DatagramHandler handler) {
  impl_->handler = std::move(handler);
}
void MulticastClient::SetSenderCheck(SenderCheck check) {
  impl_->check = std::move(check);
}

void MulticastClient::SetSources(std::vector<uint32_t> sources) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (sources == impl_->sources) return;
  impl_->sources = std::move(sources);
  if (!impl_->listener.Running()) return;
  // Leave, then join anew: the system takes no mix of the two kinds on one group.
  const NativeSocket s = impl_->listener.Socket();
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
  uint32_t group = 0;
  if (!ParseIPv4(impl_->group, group)) throw SocketError("No multicast group given");
  // Several channels may share a port, each with its own group.
  SocketHandle s = BoundUdpSocket(impl_->port, PortUse::Shared);
  // Only the joined group, not every group some other socket of this host
  // joined: the listener's reader is in place before the join.
  const NativeSocket native = s.get();
  impl_->ownGroupsOnly =
      impl_->listener.Start(std::move(s), impl_->bufferSize, impl_->handler, impl_->check, group);
  try {
    impl_->membership = Join(native, group, impl_->sources, impl_->group);
  } catch (const SocketError&) {
    impl_->listener.Stop();
    throw;
  }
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
