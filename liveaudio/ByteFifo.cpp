#include "liveaudio/ByteFifo.h"

#include <algorithm>
#include <cstring>

ByteFifo::ByteFifo(int32_t ACapacity)
    : FBuffer(new uint8_t[ACapacity > 0 ? ACapacity : 1]), FCapacity(std::max(ACapacity, 0)) {}

void ByteFifo::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  FStartIndex = 0;
  FDataLength = 0;
  FWriteIndex = 0;
}

bool ByteFifo::TryWrite(const void* ABuffer, int32_t ASize) {
  if (ASize <= 0) return true;
  const auto* src = static_cast<const uint8_t*>(ABuffer);
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (FCapacity - FDataLength < ASize) return false;
    // An index equal to the capacity stands for 0: the tail part is then empty.
    const int32_t first = std::min(ASize, FCapacity - FWriteIndex);
    const int32_t rest = ASize - first;
    if (first > 0) {
      std::memcpy(FBuffer.get() + FWriteIndex, src, first);
      FWriteIndex += first;
      FDataLength += first;
    }
    if (rest > 0) {
      std::memcpy(FBuffer.get(), src + first, rest);
      FWriteIndex = rest;
      FDataLength += rest;
    }
  }
  changed_.notify_all();
  return true;
}

int32_t ByteFifo::CopyOut(void* ABuffer, int32_t ASize, bool remove) {
  std::lock_guard<std::mutex> g(mutex_);
  const int32_t count = std::min(ASize, FDataLength);
  if (count <= 0) return 0;
  auto* dst = static_cast<uint8_t*>(ABuffer);
  const int32_t first = std::min(count, FCapacity - FStartIndex);
  const int32_t rest = count - first;
  int32_t start = FStartIndex;
  if (first > 0) {
    std::memcpy(dst, FBuffer.get() + start, first);
    start += first;
  }
  if (rest > 0) {
    std::memcpy(dst + first, FBuffer.get(), rest);
    start = rest;
  }
  if (remove) {
    FStartIndex = start;
    FDataLength -= count;
  }
  return count;
}

int32_t ByteFifo::ReadBuffer(void* ABuffer, int32_t ASize) { return CopyOut(ABuffer, ASize, true); }

int32_t ByteFifo::PeekBuffer(void* ABuffer, int32_t ASize) {
  return CopyOut(ABuffer, ASize, false);
}

void ByteFifo::DataUsed(int32_t ASize) {
  std::lock_guard<std::mutex> g(mutex_);
  const int32_t count = std::min(ASize, FDataLength);
  if (count <= 0) return;
  const int32_t first = std::min(count, FCapacity - FStartIndex);
  const int32_t rest = count - first;
  FStartIndex += first;
  if (rest > 0) FStartIndex = rest;
  FDataLength -= count;
}

std::string ByteFifo::Peek(int32_t ASize) {
  std::string s(std::max(ASize, 0), '\0');
  s.resize(PeekBuffer(s.data(), ASize));
  return s;
}

std::string ByteFifo::Read(int32_t ASize) {
  std::string s(std::max(ASize, 0), '\0');
  s.resize(ReadBuffer(s.data(), ASize));
  return s;
}

int32_t ByteFifo::DataLength() const {
  std::lock_guard<std::mutex> g(mutex_);
  return FDataLength;
}

int32_t ByteFifo::GetFreeSpace() const {
  std::lock_guard<std::mutex> g(mutex_);
  return FCapacity - FDataLength;
}

void ByteFifo::Interrupt() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

bool ByteFifo::Interrupted() const {
  std::lock_guard<std::mutex> g(mutex_);
  return interrupted_;
}

void ByteFifo::Notify() {
  { std::lock_guard<std::mutex> g(mutex_); }
  changed_.notify_all();
}

void SpeechFifo::WriteBuffer(const void* ABuffer, int32_t ASize) {
  if (!TryWrite(ABuffer, ASize))
    throw FifoOverflowError("TVaskFifoBuffer.WriteBuffer - Buffer overflow.");
}

void SpeechFifo::Write(const std::string& AData) {
  WriteBuffer(AData.data(), static_cast<int32_t>(AData.size()));
}
