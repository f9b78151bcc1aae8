#include "liveaudio/VaskFifoBufferRTP.h"

#include "common/kestlogging.h"

void TVaskFifoBufferRTP::WriteBuffer(const void* ABuffer, int32_t ASize) {
  // The line keeps the plain class's name: log readers search for it.
  if (!TryWrite(ABuffer, ASize)) LogLine("TVaskFifoBuffer.WriteBuffer - Buffer overflow");
}

void TVaskFifoBufferRTP::Write(const std::string& AData) {
  WriteBuffer(AData.data(), static_cast<int32_t>(AData.size()));
}
