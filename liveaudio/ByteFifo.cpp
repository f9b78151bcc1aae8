/*
 * Keeps the bytes in one ring of capacity_ slots, described by readIndex_, writeIndex_ and
 * length_, which change only under mutex_. A write goes from WriteBuffer to TryWrite, which copies
 * all or nothing in at most two parts around the end of the ring and then wakes the waiters;
 * WriteBuffer applies the overflow policy when TryWrite refuses. Reads, peeks and DataUsed all
 * walk the same two parts from readIndex_, differing only in whether they copy and whether they
 * move the read position.
 */
#include "liveaudio/ByteFifo.h"

#include <algorithm>
#include <cstring>

#include "common/LogRateLimit.h"
#include "common/ServiceLog.h"

// A capacity of 0 or less still allocates one byte but counts as 0, so every write of at least one
// byte is refused.
ByteFifo::ByteFifo(int32_t capacity, FifoOverflow overflow)
    : ring_(new uint8_t[capacity > 0 ? capacity : 1]),
      capacity_(std::max(capacity, 0)),
      overflow_(overflow) {}

bool ByteFifo::WriteBuffer(const void* data, int32_t size) {
  if (TryWrite(data, size)) return true;
  // Both texts keep the FIFO's old name: log readers search for them.
  if (overflow_ == FifoOverflow::Throw)
    throw FifoOverflowError("TVaskFifoBuffer.WriteBuffer - Buffer overflow.");
  const char* line = "TVaskFifoBuffer.WriteBuffer - Buffer overflow";
  if (overflowLines_)
    overflowLines_->Line(line);
  else
    LogLine(line);
  return false;
}

bool ByteFifo::Write(const std::string& data) {
  return WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
}

void ByteFifo::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  readIndex_ = 0;
  length_ = 0;
  writeIndex_ = 0;
}

// Example, capacity 8, writeIndex_ 6, length_ 3, size 4: 5 bytes are free; first = 2 go to slots 6
// and 7, rest = 2 go to slots 0 and 1, writeIndex_ becomes 2 and length_ 7.
bool ByteFifo::TryWrite(const void* data, int32_t size) {
  if (size <= 0) return true;
  const auto* src = static_cast<const uint8_t*>(data);
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (capacity_ - length_ < size) return false;
    // An index equal to the capacity stands for 0: the tail part is then empty.
    const int32_t first = std::min(size, capacity_ - writeIndex_);
    const int32_t rest = size - first;
    if (first > 0) {
      std::memcpy(ring_.get() + writeIndex_, src, first);
      writeIndex_ += first;
      length_ += first;
    }
    if (rest > 0) {
      std::memcpy(ring_.get(), src + first, rest);
      writeIndex_ = rest;
      length_ += rest;
    }
  }
  // Notified after the lock is released, so the woken waiters do not at once block on it.
  changed_.notify_all();
  return true;
}

// Example, capacity 8, readIndex_ 6, length_ 7, size 5: count 5, first 2 come from slots 6 and 7,
// rest 3 from slots 0 to 2; with remove, readIndex_ becomes 3 and length_ 2.
int32_t ByteFifo::CopyOut(void* dest, int32_t size, bool remove) {
  std::lock_guard<std::mutex> g(mutex_);
  const int32_t count = std::min(size, length_);
  if (count <= 0) return 0;
  auto* dst = static_cast<uint8_t*>(dest);
  const int32_t first = std::min(count, capacity_ - readIndex_);
  const int32_t rest = count - first;
  int32_t start = readIndex_;
  if (first > 0) {
    std::memcpy(dst, ring_.get() + start, first);
    start += first;
  }
  if (rest > 0) {
    std::memcpy(dst + first, ring_.get(), rest);
    start = rest;
  }
  if (remove) {
    readIndex_ = start;
    length_ -= count;
  }
  return count;
}

int32_t ByteFifo::ReadBuffer(void* dest, int32_t size) {
  return CopyOut(dest, size, true);
}

int32_t ByteFifo::PeekBuffer(void* dest, int32_t size) {
  return CopyOut(dest, size, false);
}

void ByteFifo::DataUsed(int32_t size) {
  std::lock_guard<std::mutex> g(mutex_);
  const int32_t count = std::min(size, length_);
  if (count <= 0) return;
  const int32_t first = std::min(count, capacity_ - readIndex_);
  const int32_t rest = count - first;
  readIndex_ += first;
  if (rest > 0) readIndex_ = rest;
  length_ -= count;
}

std::string ByteFifo::Peek(int32_t size) {
  std::string s(std::max(size, 0), '\0');
  s.resize(PeekBuffer(s.data(), size));
  return s;
}

std::string ByteFifo::Read(int32_t size) {
  std::string s(std::max(size, 0), '\0');
  s.resize(ReadBuffer(s.data(), size));
  return s;
}

int32_t ByteFifo::DataLength() const {
  std::lock_guard<std::mutex> g(mutex_);
  return length_;
}

int32_t ByteFifo::FreeSpace() const {
  std::lock_guard<std::mutex> g(mutex_);
  return capacity_ - length_;
}

void ByteFifo::Interrupt() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under the lock, so the waiters' predicates see it; nothing here resets it.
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
