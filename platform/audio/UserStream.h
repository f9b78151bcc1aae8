#pragma once
// The decoding half of a LiveStream: a decoder thread calls the feed function
// (which may wait about a second for data), decodes with libmpg123 and fills
// a bounded ring that a device plays from; it calls the feed again once half
// the ring has played. A feed of nothing, or of more than was asked for, ends
// the stream; what is in the ring then plays out. Bytes the feed reports lost
// become the same length of concealment, and the decoder starts afresh behind
// them. A stream that follows its lead has the device play it a little faster
// or slower so that the lead holds.
//
// Threads: built and destroyed by the caller's thread; the feed and held
// functions run on the stream's own decoder thread; CurrentFigures from any
// thread. The destructor cancels the ring and waits for the decoder thread
// (at most as long as one read takes): afterwards the feed function is never
// called again. Nothing throws except std::bad_alloc (constructor).
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio/LiveStream.h"
#include "platform/audio/PcmRing.h"

class LeadControl;
class Mp3Decoder;

class UserStream {
 public:
  // buffer: how much decoded audio the ring holds ahead of the device;
  // refill: the least room it waits for, full or not, before reading the
  // feed again (half the buffer when that is more).
  UserStream(LiveStream::Source source, std::chrono::milliseconds buffer,
             std::chrono::milliseconds refill);
  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // The most one call of the read function is asked for. A read function
  // hands out what it has (a live one does not wait for this much), so a
  // large size adds no delay; what one read decodes to goes to the ring in
  // one piece, so it sets how often the device thread is woken.
  static constexpr std::size_t ReadChunk = 16384;
  // A loss longer than this is a break, not a gap to fill.
  static constexpr double LongestConcealment = 0.5;
  // A stream that follows its lead plays at its own rate until the lead has
  // strayed this far (seconds) from its target: most announcements end
  // before a sender's clock has moved it that far, and a stream at the
  // device rate then needs no resampler at all. A lead that grows is delay
  // added to every word, so that side is kept close: just beyond what the
  // smoothed lead wanders by itself (some 13 ms, half a datagram's audio). A
  // lead that shrinks eats into the prebuffer that rides out the network's
  // jitter, so that side waits no longer than 20 ms either.
  static constexpr double TrimAfterRise = 0.015;
  static constexpr double TrimAfterFall = 0.02;

  const std::shared_ptr<PcmRing>& Ring() const { return ring_; }
  // Wakes the decoder thread out of a full ring for good (it still finishes
  // a read function call that is under way).
  void Cancel() { ring_->Cancel(); }
  LiveStream::Figures CurrentFigures() const;

 private:
  void Decode();
  void FollowLead(const Mp3Decoder& decoder, LeadControl& lead,
                  std::chrono::steady_clock::time_point start);
  LiveStream::Source source_;
  std::shared_ptr<PcmRing> ring_;
  mutable std::mutex figuresLock_;
  LiveStream::Figures figures_;  // under figuresLock_
  bool trimming_ = false;        // decoder thread: the lead has strayed, the trim applies
  std::thread thread_;
};
