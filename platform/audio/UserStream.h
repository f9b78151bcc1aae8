#pragma once
// An MP3 stream pulled from a caller's read procedure: a decoder thread calls
// read (which may wait about a second for data), decodes with libmpg123 and
// fills a bounded ring that a device plays from. Read returning 0, or more
// than was asked for (a negative count seen unsigned), ends the stream; what
// is in the ring then plays out.
//
// Threads: built and destroyed by the caller's thread; the read procedure runs
// on the stream's own decoder thread. The destructor cancels the ring, waits
// for the decoder thread (at most as long as one read takes) and calls the
// close procedure: afterwards no procedure is ever called again. Nothing
// throws except std::bad_alloc (constructor).
#include <memory>
#include <thread>

#include "platform/audio/PcmRing.h"
#include "platform/audio/bass.h"

class UserStream {
 public:
  // bufferSeconds: how much decoded audio the ring holds ahead of the
  // device; refillSeconds: once full, the room it waits for before decoding on.
  UserStream(const BASS_FILEPROCS& procs, void* user, double bufferSeconds, double refillSeconds);
  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // The most one call of the read procedure is asked for. A read procedure
  // hands out what it has (a live one does not wait for this much), so a
  // large size adds no delay; what one read decodes to goes to the ring in
  // one piece, so it sets how often the device thread is woken.
  static constexpr DWORD ReadChunk = 16384;

  const std::shared_ptr<PcmRing>& Ring() const { return ring_; }
  // Wakes the decoder thread out of a full ring for good (it still finishes
  // a read procedure call that is under way).
  void Cancel() { ring_->Cancel(); }

 private:
  void Decode();
  BASS_FILEPROCS procs_;
  void* user_;
  std::shared_ptr<PcmRing> ring_;
  std::thread thread_;
};
