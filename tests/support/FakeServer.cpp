#include "tests/support/FakeServer.h"

#include "control/ControlProtocol.h"

using namespace std::chrono_literals;

TFakeServer::TFakeServer() {
  listener_.Listen("127.0.0.1", 0);
  port_ = listener_.LocalPort();
  reader_ = std::thread([this] { Run(); });
}

TFakeServer::~TFakeServer() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  listener_.Close();
  stream_.Disconnect(false);
  reader_.join();
}

void TFakeServer::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stop_) return;
    }
    try {
      if (!listener_.Accept(stream_, 100ms)) continue;
    } catch (const ETcpError&) {
      return;
    }
    int connection;
    {
      std::lock_guard<std::mutex> g(mutex_);
      connectedAt_.push_back(std::chrono::steady_clock::now());
      connection = static_cast<int>(connectedAt_.size());
      connected_ = true;
    }
    changed_.notify_all();
    std::string payload;
    try {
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
      connected_ = false;
    }
    changed_.notify_all();
  }
}

bool TFakeServer::WaitConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return static_cast<int>(connectedAt_.size()) >= n; });
}

int TFakeServer::Connections() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(connectedAt_.size());
}

std::chrono::steady_clock::time_point TFakeServer::ConnectedAt(int connection) const {
  std::lock_guard<std::mutex> g(mutex_);
  return connectedAt_.at(static_cast<size_t>(connection - 1));
}

bool TFakeServer::WaitDisconnected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return !connected_; });
}

void TFakeServer::Send(std::string_view payload) { WriteFrame(stream_, writeLock_, payload); }

void TFakeServer::SendRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> g(writeLock_);
  stream_.WriteBuffer(bytes.data(), bytes.size());
}

void TFakeServer::CloseConnection() { stream_.Disconnect(true); }

std::vector<TFakeServer::TFrame> TFakeServer::Frames() const {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

std::vector<TFakeServer::TFrame> TFakeServer::WaitFrames(
    const std::function<bool(const TFrame&)>& pred, int count,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mutex_);
  std::vector<TFrame> found;
  changed_.wait_for(l, timeout, [&] {
    found.clear();
    for (const auto& f : frames_)
      if (pred(f)) found.push_back(f);
    return static_cast<int>(found.size()) >= count;
  });
  return found;
}

bool TFakeServer::WaitFrameCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return frames_.size() >= count; });
}
