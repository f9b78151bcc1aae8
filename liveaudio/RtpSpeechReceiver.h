#pragma once
// The receiver of G.711 mu-law RTP speech on one UDP port: payloads of
// payload type 0 are expanded to 8-bit PCM into a FIFO that a buffered output
// plays, with silence in short gaps, until the owner stops the receiver; after
// about 2 s of nothing the output lets go of its device and its thread, and
// the next speech starts it again.
//
// Threads: CreateIt and the destructor on the owner's thread (the service
// thread); Terminate from any thread stops it, and Finished (WaitFinished)
// tells that its port is released and its audio chain gone. Listening from
// any thread. Execute on the receiver's own thread; the datagram handler, the
// converter and the conversion handler on the main thread; the output reads
// the FIFO on its own thread. CreateIt throws only std::bad_alloc or
// std::system_error; nothing else throws to the owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "liveaudio/ByteFifo.h"
#include "platform/audio/RtpPlayback.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/Thread.h"

class PacketTooShortError : public std::runtime_error {
 public:
  PacketTooShortError() : std::runtime_error("Packet Too Short") {}
};

// The payload of an RTP packet: everything behind the 12-byte header.
// Throws PacketTooShortError for a datagram shorter than 13 bytes.
const uint8_t* RtpPayload(const uint8_t* data, size_t size);
// True when byte 1 without the marker bit is payload type 0 (PCMU).
bool IsPcmuPacket(const uint8_t* data, size_t size);

class RtpSpeechReceiver : public Thread {
 public:
  static std::unique_ptr<RtpSpeechReceiver> CreateIt(int32_t port);
  ~RtpSpeechReceiver() override;  // terminates and waits for the thread

  int32_t port() const { return lport; }
  // True from the moment its port is bound until it is stopped.
  bool Listening() const { return listening.load(); }
  // True once speech has started playing.
  bool Playing() const { return playing.load(); }

 protected:
  void Execute() override;

 private:
  explicit RtpSpeechReceiver(int32_t port);
  void HandleDatagram(const uint8_t* data, size_t size);
  void HandleConverted(const uint8_t* block, int size, bool& stop);

  int32_t lport;
  std::unique_ptr<UdpServer> RTPUDPClient;
  std::unique_ptr<MuLawConverter> deAudioConvertor1;
  std::unique_ptr<SpeechStreamInput> wstreamin;
  std::unique_ptr<SpeechOutput> ldxaudioout;
  std::unique_ptr<SpeechFifo> playstream;
  std::atomic<bool> playing{false};
  std::atomic<bool> listening{false};
};
