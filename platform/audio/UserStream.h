#pragma once
// The decoding half of a LiveStream: a decoder thread calls the read function
// (which may wait about a second for data), decodes with libmpg123 and fills
// a bounded ring that a device plays from. Read returning 0, or more than was
// asked for, ends the stream; what is in the ring then plays out.
//
// Threads: built and destroyed by the caller's thread; the read function runs
// on the stream's own decoder thread. The destructor cancels the ring and
// waits for the decoder thread (at most as long as one read takes):
// afterwards the read function is never called again. Nothing throws except
// std::bad_alloc (constructor).
#include <chrono>
#include <memory>
#include <thread>

#include "platform/audio/LiveStream.h"
#include "platform/audio/PcmRing.h"

class UserStream {
 public:
  // buffer: how much decoded audio the ring holds ahead of the device;
  // refill: once full, the room it waits for before decoding on.
  UserStream(LiveStream::ReadFunction read, std::chrono::milliseconds buffer,
             std::chrono::milliseconds refill);
  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // The most one call of the read function is asked for. A read function
  // hands out what it has (a live one does not wait for this much), so a
  // large size adds no delay; what one read decodes to goes to the ring in
  // one piece, so it sets how often the device thread is woken.
  static constexpr std::size_t ReadChunk = 16384;

  const std::shared_ptr<PcmRing>& Ring() const { return ring_; }
  // Wakes the decoder thread out of a full ring for good (it still finishes
  // a read function call that is under way).
  void Cancel() { ring_->Cancel(); }

 private:
  void Decode();
  LiveStream::ReadFunction read_;
  std::shared_ptr<PcmRing> ring_;
  std::thread thread_;
};
