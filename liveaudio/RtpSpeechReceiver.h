#pragma once
// The receiver of G.711 mu-law RTP speech on one UDP port: payloads of
// payload type 0 are expanded to 8-bit PCM into a jitter buffer that puts
// them in order, conceals what is lost and follows the sender's clock; a
// buffered output plays it, with silence in the sender's pauses, until the
// owner stops the receiver; after a few seconds of nothing the output lets go
// of its device and its thread, and the next speech starts it again. The end
// of a call is logged with its counters; while one plays, the status line
// shows them.
//
// Threads: Create and the destructor on the owner's thread (the service
// thread); Terminate from any thread stops it, and Finished (WaitFinished)
// tells that its port is released and its audio chain gone. Listening from
// any thread. Execute on the receiver's own thread; the datagram handler, the
// converter and the conversion handler on the socket's listener thread; the
// output reads the FIFO on its own thread. Create throws only std::bad_alloc or
// std::system_error; nothing else throws to the owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "liveaudio/LiveSourcePolicy.h"
#include "liveaudio/SpeechJitterBuffer.h"
#include "platform/audio/RtpPlayback.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

// The payload of an RTP packet: everything behind the 12-byte header; empty
// for a datagram of 12 bytes or fewer, which carries none.
std::span<const uint8_t> RtpPayload(std::span<const uint8_t> datagram);
// True when byte 1 without the marker bit is payload type 0 (PCMU).
bool IsPcmuPacket(std::span<const uint8_t> datagram);
// Sequence number, timestamp and SSRC of a datagram of at least 12 bytes.
RtpSpeechHeader ReadRtpSpeechHeader(std::span<const uint8_t> datagram);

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
  // The current call's counters (all zero between calls).
  SpeechStreamCounters CallCounters() const { return jitter_->Counters(); }

 protected:
  void Execute() override;

 private:
  RtpSpeechReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources);
  void HandleDatagram(const uint8_t* data, size_t size);
  void HandleConverted(const uint8_t* block, int size, bool& stop);
  void ReportCall();
  // Receiver thread: true when there is no call and no call status shown,
  // and then the next datagram wakes the thread's wait.
  bool IdleNow();

  int32_t port_;
  std::shared_ptr<LiveSourcePolicy> sources_;
  std::unique_ptr<UdpServer> socket_;
  std::unique_ptr<MuLawConverter> converter_;
  std::unique_ptr<SpeechStreamInput> input_;
  std::unique_ptr<SpeechOutput> output_;
  // 8-bit PCM, from the converter to the output.
  std::unique_ptr<SpeechJitterBuffer> jitter_;
  RtpSpeechHeader converting_;  // the header of the payload being converted
  std::string shownStatus_;
  std::atomic<bool> idle_{false};  // the receiver thread sleeps until a datagram
  std::atomic<bool> playing_{false};
  std::atomic<bool> listening_{false};
};
