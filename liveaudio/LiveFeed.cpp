/*
 * Counts the bytes written and read as positions in the whole stream, and queues each loss at the
 * write position it comes before. Read hands out a due loss together with the bytes after it, and
 * stops short of the next loss, so each gap reaches the stream in its place.
 */
#include "liveaudio/LiveFeed.h"

#include <algorithm>

LiveFeed::LiveFeed(int32_t capacity) : fifo_(capacity, FifoOverflow::LogAndDrop) {}

bool LiveFeed::Write(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!fifo_.WriteBuffer(data, static_cast<int32_t>(size))) return false;
  written_ += size;
  return true;
}

void LiveFeed::MarkLoss(size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Losses at the same position, with nothing written between them, become one gap of their
    // summed size.
    if (!losses_.empty() && losses_.back().at == written_)
      losses_.back().bytes += bytes;
    else
      losses_.push_back({written_, bytes});
  }
  // A reader waiting for data learns of the loss at once.
  fifo_.Notify();
}

void LiveFeed::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  fifo_.Clear();
  losses_.clear();
  read_ = written_;
}

LiveStream::Chunk LiveFeed::Read(uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::mutex> g(mutex_);
  LiveStream::Chunk chunk;
  if (!losses_.empty() && losses_.front().at <= read_) {
    chunk.lostBefore = losses_.front().bytes;
    losses_.pop_front();
  }
  size_t limit = std::min<size_t>(capacity, 0x7FFFFFFF);
  // Example: read_ 100 and the next loss at 140 give at most 40 bytes, so that loss opens the
  // following chunk.
  if (!losses_.empty()) limit = std::min<size_t>(limit, losses_.front().at - read_);
  const int32_t got = fifo_.ReadBuffer(buffer, static_cast<int32_t>(limit));
  chunk.bytes = static_cast<size_t>(std::max(got, 0));
  read_ += chunk.bytes;
  return chunk;
}

bool LiveFeed::LossPending() const {
  std::lock_guard<std::mutex> g(mutex_);
  return !losses_.empty() && losses_.front().at <= read_;
}
