#pragma once
// The receiver of G.711 mu-law RTP speech on one UDP port: payloads of
// payload type 0 are expanded to 8-bit PCM into a FIFO that a buffered output
// plays, with silence in the gaps, until the owner stops the receiver.
//
// Threads: CreateIt and the destructor on the owner's thread (the service
// thread); lstopped is set by the owner from any thread and read by Execute
// and the conversion handler; finished is set by Execute and read by the
// owner. Execute on the receiver's own thread; the datagram handler, the
// converter and the conversion handler on the main thread; the output reads
// the FIFO on its own thread. CreateIt throws only std::bad_alloc or
// std::system_error; nothing else throws to the owner.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "liveaudio/VaskFifoBuffer.h"
#include "platform/audio/RtpPlayback.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

class EPacketTooShort : public std::runtime_error {
 public:
  EPacketTooShort() : std::runtime_error("Packet Too Short") {}
};

// The payload of an RTP packet: everything behind the 12-byte header.
// Throws EPacketTooShort for a datagram shorter than 13 bytes.
const uint8_t* RtpPayload(const uint8_t* data, size_t size);
// True when byte 1 without the marker bit is payload type 0 (PCMU).
bool IsPcmuPacket(const uint8_t* data, size_t size);

// A flag that wakes whoever waits for it when set; reads like a bool.
class TStopFlag {
 public:
  TStopFlag& operator=(bool value);
  operator bool() const { return value_.load(); }
  // Waits until the flag is set.
  void Wait();

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::condition_variable set_;
};

class TRTPReceiveKest : public TThread {
 public:
  static std::unique_ptr<TRTPReceiveKest> CreateIt(int32_t port);
  ~TRTPReceiveKest() override;  // sets lstopped and waits for the thread

  TStopFlag lstopped;
  std::atomic<bool> finished{false};

  int32_t port() const { return lport; }
  bool Playing() const { return playing.load(); }

 protected:
  void Execute() override;
  void TerminateRequested() override { lstopped = true; }

 private:
  explicit TRTPReceiveKest(int32_t port);
  void HandleDatagram(const uint8_t* data, size_t size);
  void HandleConverted(const uint8_t* block, int size, bool& stop);

  int32_t lport;
  std::unique_ptr<TUdpServer> RTPUDPClient;
  std::unique_ptr<TMuLawConverter> deAudioConvertor1;
  std::unique_ptr<TStreamIn> wstreamin;
  std::unique_ptr<TBufferedStreamOut> ldxaudioout;
  std::unique_ptr<TVaskFifoBuffer> playstream;
  std::atomic<bool> playing{false};
};
