/*
 * Runs a loopback TCP server that a test client connects to, accepting one connection at a time
 * and recording each frame it reads. The reader thread fills frames_, connectedAt_ and connected_
 * under mutex_ and signals changed_ after each change. The test thread waits on changed_ with
 * predicates and sends on the current stream. writeLock_ keeps frames from Send and raw bytes from
 * SendRaw from interleaving. The destructor sets stop_ and then closes the listener and the stream
 * so the reader wakes and ends before it is joined.
 */
#include "tests/support/FakeServer.h"

#include "control/ControlProtocol.h"

using namespace std::chrono_literals;

FakeServer::FakeServer() {
  // Port 0 lets the kernel choose a free port, and LocalPort then reports the chosen one for
  // Port().
  listener_.Listen("127.0.0.1", 0);
  port_ = listener_.LocalPort();
  // The reader starts last because Run uses the listener, which must already be listening.
  reader_ = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // stop_ is set before the closes below, so a reader woken by them sees it at the top of its
    // loop and returns instead of accepting again.
    stop_ = true;
  }
  listener_.Close();
  stream_.Disconnect(false);
  reader_.join();
}

void FakeServer::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stop_) return;
    }
    try {
      // The 100 ms timeout makes the loop recheck stop_ at least that often. A TcpError, such as
      // the one from a closed listener, ends the thread.
      if (!listener_.Accept(stream_, 100ms)) continue;
    } catch (const TcpError&) {
      return;
    }
    int connection;
    {
      std::lock_guard<std::mutex> g(mutex_);
      connectedAt_.push_back(std::chrono::steady_clock::now());
      // Numbers start at 1: the first accepted connection makes the size 1, which matches
      // Frame::connection and the connection - 1 index in ConnectedAt.
      connection = static_cast<int>(connectedAt_.size());
      connected_ = true;
    }
    changed_.notify_all();
    std::string payload;
    try {
      // The loop reads until ReadFrame throws, because the peer closed, the read failed, or
      // CloseConnection or the destructor disconnected the stream. Any exception ends only this
      // connection.
      for (;;) {
        ReadFrame(stream_, payload);
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back({payload, std::chrono::steady_clock::now(), connection});
        changed_.notify_all();
      }
    } catch (const std::exception&) {
    }
    stream_.Disconnect(true);
    {
      std::lock_guard<std::mutex> g(mutex_);
      // connected_ is cleared only after the stream is closed, so WaitDisconnected returns once
      // the server is ready to accept again.
      connected_ = false;
    }
    changed_.notify_all();
  }
}

bool FakeServer::WaitConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  // The count covers every connection accepted so far, not just open ones. The call returns false
  // on timeout.
  return changed_.wait_for(l, timeout, [&] { return static_cast<int>(connectedAt_.size()) >= n; });
}

int FakeServer::Connections() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(connectedAt_.size());
}

std::chrono::steady_clock::time_point FakeServer::ConnectedAt(int connection) const {
  std::lock_guard<std::mutex> g(mutex_);
  // at() throws std::out_of_range for 0, for negative numbers and for any number above
  // Connections().
  return connectedAt_.at(static_cast<size_t>(connection - 1));
}

bool FakeServer::WaitDisconnected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return !connected_; });
}

void FakeServer::Send(std::string_view payload) {
  WriteFrame(stream_, writeLock_, payload);
}

void FakeServer::SendRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> g(writeLock_);
  stream_.WriteBuffer(bytes.data(), bytes.size());
}

void FakeServer::CloseConnection() {
  stream_.Disconnect(true);
}

std::vector<FakeServer::Frame> FakeServer::Frames() const {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

std::vector<FakeServer::Frame> FakeServer::WaitFrames(const std::function<bool(const Frame&)>& pred,
                                                      int count,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mutex_);
  std::vector<Frame> found;
  // The predicate rebuilds found from scratch on each wake-up. The result can hold more than count
  // frames, and on timeout it holds the frames that matched at the last check.
  changed_.wait_for(l, timeout, [&] {
    found.clear();
    for (const auto& f : frames_)
      if (pred(f)) found.push_back(f);
    return static_cast<int>(found.size()) >= count;
  });
  return found;
}

bool FakeServer::WaitFrameCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mutex_);
  // count is the total number of frames over all connections, not only the current one.
  return changed_.wait_for(l, timeout, [&] { return frames_.size() >= count; });
}
