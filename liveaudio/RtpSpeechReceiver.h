#pragma once
// The receiver of G.711 mu-law RTP speech on one UDP port: payloads of
// payload type 0 are expanded to 8-bit PCM into a FIFO that a buffered output
// plays, with silence in short gaps, until the owner stops the receiver; after
// about 2 s of nothing the output lets go of its device and its thread, and
// the next speech starts it again.
//
// Threads: Create and the destructor on the owner's thread (the service
// thread); Terminate from any thread stops it, and Finished (WaitFinished)
// tells that its port is released and its audio chain gone. Listening from
// any thread. Execute on the receiver's own thread; the datagram handler, the
// converter and the conversion handler on the main thread; the output reads
// the FIFO on its own thread. Create throws only std::bad_alloc or
// std::system_error; nothing else throws to the owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "liveaudio/ByteFifo.h"
#include "liveaudio/LiveSourcePolicy.h"
#include "platform/audio/RtpPlayback.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

// The payload of an RTP packet: everything behind the 12-byte header; empty
// for a datagram of 12 bytes or fewer, which carries none.
std::span<const uint8_t> RtpPayload(std::span<const uint8_t> datagram);
// True when byte 1 without the marker bit is payload type 0 (PCMU).
bool IsPcmuPacket(std::span<const uint8_t> datagram);

class RtpSpeechReceiver : public Thread {
 public:
  // `sources`: who may be heard; none hears every sender.
  static std::unique_ptr<RtpSpeechReceiver> Create(
      int32_t port, std::shared_ptr<LiveSourcePolicy> sources = nullptr);
  ~RtpSpeechReceiver() override;  // terminates and waits for the thread

  // True from the moment its port is bound until it is stopped.
  bool Listening() const { return listening_.load(); }
  // True once speech has started playing.
  bool Playing() const { return playing_.load(); }

 protected:
  void Execute() override;

 private:
  RtpSpeechReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources);
  void HandleDatagram(const uint8_t* data, size_t size);
  void HandleConverted(const uint8_t* block, int size, bool& stop);

  int32_t port_;
  std::shared_ptr<LiveSourcePolicy> sources_;
  std::unique_ptr<UdpServer> socket_;
  std::unique_ptr<MuLawConverter> converter_;
  std::unique_ptr<SpeechStreamInput> input_;
  std::unique_ptr<SpeechOutput> output_;
  std::unique_ptr<ByteFifo> speechFifo_;  // 8-bit PCM, from the converter to the output
  std::atomic<bool> playing_{false};
  std::atomic<bool> listening_{false};
};
