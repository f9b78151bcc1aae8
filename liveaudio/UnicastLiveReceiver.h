#pragma once
// The live-audio receiver of one UDP port: datagrams of MP3 (raw or behind a
// 12-byte RTP header) into a FIFO, played in bursts through a pull stream of
// the audio library.
//
// Threads: Create, Terminate, WaitFor and the destructor on the owner's
// thread (the service thread). Execute on the receiver's own thread; the
// datagram handler on the socket's listener thread; the read procedure on the
// audio library's thread.
// Create throws only std::bad_alloc or std::system_error; a port that cannot
// be bound ends the receiver's thread quietly (stopped stays false).
#include <atomic>
#include <cstdint>
#include <memory>

#include "liveaudio/LiveStreamReceiver.h"
#include "platform/net/UdpServer.h"

class UnicastLiveReceiver : public LiveStreamReceiver {
 public:
  // `sources`: who may be heard; none hears every sender.
  static std::unique_ptr<UnicastLiveReceiver> Create(
      int32_t port, std::shared_ptr<LiveSourcePolicy> sources = nullptr);
  ~UnicastLiveReceiver() override;

  bool Stopped() const { return stopped_.load(); }

 protected:
  void Execute() override;

 private:
  UnicastLiveReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources);
  void HandleDatagram(const uint8_t* data, size_t size);

  int32_t port_;
  UdpServer socket_;
  std::atomic<bool> stopped_{false};  // set once Execute has ended after a clean stop
};
