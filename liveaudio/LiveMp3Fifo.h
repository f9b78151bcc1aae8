#pragma once
// The MP3 FIFO of the live-audio receivers (capacity 100000 in use): a write
// that does not fit is logged and dropped instead of thrown, so a flood never
// ends a receiver. Threads and guarantees as ByteFifo; nothing throws.
#include "liveaudio/ByteFifo.h"

class LiveMp3Fifo : public ByteFifo {
 public:
  explicit LiveMp3Fifo(int32_t ACapacity) : ByteFifo(ACapacity) {}
  void WriteBuffer(const void* ABuffer, int32_t ASize);
  void Write(const std::string& AData);
};
