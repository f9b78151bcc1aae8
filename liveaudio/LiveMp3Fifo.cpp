#include "liveaudio/LiveMp3Fifo.h"

#include "common/ServiceLog.h"

void LiveMp3Fifo::WriteBuffer(const void* ABuffer, int32_t ASize) {
  // The line keeps the plain class's name: log readers search for it.
  if (!TryWrite(ABuffer, ASize)) LogLine("TVaskFifoBuffer.WriteBuffer - Buffer overflow");
}

void LiveMp3Fifo::Write(const std::string& AData) {
  WriteBuffer(AData.data(), static_cast<int32_t>(AData.size()));
}
