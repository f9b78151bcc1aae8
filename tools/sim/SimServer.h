#pragma once
// The commissioning tool's stand-in for the central server: it accepts one
// client at a time, prints every frame the client sends (with keep-alive
// times), sends frames, and streams an offered file when the client answers
// that it has no valid copy.
//
// Threads: the tool's main thread calls everything public; one reader thread
// accepts clients one after another, reads and prints their frames and
// streams requested files. Frames are written under one lock. Send and the
// file offer throw TcpError when no client is connected.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlProtocol.h"
#include "platform/net/TcpClient.h"
#include "platform/thread/Thread.h"

struct SimServerOptions {
  std::string bind = "127.0.0.1";
  int port = 17344;
  size_t frameSize = 64 * 1024;
  std::string endStatus = "TEXT";
};

using SimClock = std::chrono::steady_clock;

inline double Seconds(SimClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A payload as one printable line: text as it is, anything else as its
// length and first bytes in hexadecimal.
std::string Printable(const std::string& payload);

class SimServer {
 public:
  explicit SimServer(const SimServerOptions& o) : options_(o), start_(SimClock::now()) {
    listener_.Listen(o.bind, o.port);
  }
  ~SimServer() { Shutdown(); }

  int Port() const { return listener_.LocalPort(); }
  void StartReading() {
    reader_ = std::thread([this] {
      SetCurrentThreadName("sim reader");
      Run();
    });
  }
  void Shutdown() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    listener_.Close();
    stream_.Disconnect(true);
    if (reader_.joinable()) reader_.join();
  }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(printLock_);
    std::printf("[%9.3f] %s\n", Seconds(SimClock::now() - start_), line.c_str());
    std::fflush(stdout);
  }

  bool WaitClient(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] { return connected_ || stop_; }) && connected_;
  }

  void Send(const std::string& payload) {
    WriteFrame(stream_, writeLock_, payload);
    Print("-> " + Printable(payload));
  }
  void SendRaw(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> g(writeLock_);
      stream_.WriteBuffer(bytes.data(), bytes.size());
    }
    Print("-> raw " + Printable(bytes));
  }
  void Close() {
    stream_.Disconnect(true);
    Print("connection closed by us");
  }

  // Offers a file; it is streamed if the client answers FILE NOT FOUND.
  void OfferFile(const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    const auto size = static_cast<long long>(in.tellg());
    {
      std::lock_guard<std::mutex> g(mutex_);
      offered_ = path;
      transferPending_ = true;
    }
    Send("<DATA STATUS=\"AUDIOFILE\" FILENAME=\"" + name + "\" FILESIZE=\"" + std::to_string(size) +
         "\">");
  }

  // Waits for a frame holding `text` that came after the last one matched.
  bool Expect(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] {
      for (size_t i = expectCursor_; i < frames_.size(); ++i) {
        if (frames_[i].find(text) != std::string::npos) {
          expectCursor_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

  // Waits for the answer to an offered file (up to `answerTimeout`) and for
  // the end of its stream, if one has begun.
  void WaitTransfers(std::chrono::milliseconds answerTimeout) {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait_for(l, answerTimeout,
                      [&] { return !transferPending_ || streaming_ || !connected_; });
    changed_.wait(l, [&] { return !streaming_ || !connected_; });
  }

 private:
  void Run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (stop_) return;
      }
      try {
        if (!listener_.Accept(stream_, std::chrono::milliseconds(200))) continue;
      } catch (const TcpError&) {
        return;
      }
      Print("client connected from " + stream_.PeerAddress());
      SetConnected(true);
      ReadFrames();
      SetConnected(false);
    }
  }

  void SetConnected(bool on) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      connected_ = on;
      if (!on) transferPending_ = streaming_ = false;
    }
    changed_.notify_all();
  }

  void ReadFrames() {
    std::string payload;
    std::optional<SimClock::time_point> lastPing;
    try {
      for (;;) {
        ReadFrame(stream_, payload);
        const auto now = SimClock::now();
        if (payload == KeepAlivePayload) {
          std::string gap;
          if (lastPing) gap = " (+" + std::to_string(Seconds(now - *lastPing)).substr(0, 5) + " s)";
          lastPing = now;
          Print("<- keep-alive" + gap);
        } else {
          Print("<- " + Printable(payload));
        }
        {
          std::lock_guard<std::mutex> g(mutex_);
          frames_.push_back(payload);
        }
        changed_.notify_all();
        if (payload == FileNotFoundAnswer) StreamOffered();
        if (payload == FileFoundAnswer) FinishTransfer();
      }
    } catch (const std::exception& e) {
      Print(std::string("connection ended: ") + e.what());
    }
    stream_.Disconnect(true);
  }

  void StreamOffered() {
    std::string path;
    {
      std::lock_guard<std::mutex> g(mutex_);
      path = offered_;
    }
    if (path.empty()) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      streaming_ = true;
    }
    changed_.notify_all();
    std::ifstream in(path, std::ios::binary);
    // Each frame is read from the file behind its length field and sent as it is.
    std::string frame(4 + options_.frameSize, '\0');
    size_t total = 0, frames = 0;
    const auto t0 = SimClock::now();
    while (in) {
      in.read(frame.data() + 4, static_cast<std::streamsize>(options_.frameSize));
      const auto got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      PutFrameLength(frame.data(), got);
      {
        std::lock_guard<std::mutex> g(writeLock_);
        stream_.WriteBuffer(frame.data(), 4 + got);
      }
      total += got;
      ++frames;
    }
    const double secs = Seconds(SimClock::now() - t0);
    Print("-> streamed " + std::to_string(total) + " bytes of " + path + " in " +
          std::to_string(frames) + " frames, " + std::to_string(secs) + " s");
    Send("<DATA STATUS=\"" + options_.endStatus + "\">");
    FinishTransfer();
  }

  void FinishTransfer() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      offered_.clear();
      transferPending_ = false;
      streaming_ = false;
    }
    changed_.notify_all();
  }

  const SimServerOptions options_;
  const SimClock::time_point start_;
  TcpListener listener_;
  TcpStream stream_;
  std::mutex writeLock_, printLock_, mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  size_t expectCursor_ = 0;
  std::string offered_;
  bool transferPending_ = false;
  bool streaming_ = false;
  bool connected_ = false;
  bool stop_ = false;
  std::thread reader_;
};
