#pragma once
// The MP3 bytes of a live receiver on their way to its stream: the byte FIFO,
// and where in it datagrams were lost, so that the stream can fill the gap
// with the same length of concealment instead of closing it up (which would
// eat the lead until the stream runs dry).
//
// Threads: one writer at a time (the receiver's sequence window, under its
// own lock) and one reader (the stream's decoder thread); Clear from either
// side. A lock of its own keeps the positions of the gaps in step with the
// FIFO. Nothing throws except std::bad_alloc.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "liveaudio/ByteFifo.h"
#include "platform/audio/LiveStream.h"

class LiveFeed {
 public:
  explicit LiveFeed(int32_t capacity);

  // For the waits of the burst cycle and the read function.
  ByteFifo& Fifo() { return fifo_; }

  // Appends the bytes whole, or drops them with the FIFO's overflow line.
  bool Write(const uint8_t* data, size_t size);
  // `bytes` of the stream were lost just before what is written next.
  void MarkLoss(size_t bytes);
  void Clear();
  // Up to `capacity` bytes, never past a loss: a loss is reported with the
  // bytes that follow it.
  LiveStream::Chunk Read(uint8_t* buffer, size_t capacity);
  // A loss is waiting to be read with nothing behind it yet.
  bool LossPending() const;
  int32_t DataLength() const { return fifo_.DataLength(); }

 private:
  struct Loss {
    uint64_t at;  // position in all bytes written
    size_t bytes;
  };
  ByteFifo fifo_;
  mutable std::mutex mutex_;
  uint64_t written_ = 0;  // under mutex_
  uint64_t read_ = 0;     // under mutex_
  std::deque<Loss> losses_;
};
