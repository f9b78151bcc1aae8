/*
 * Implements the bounded queue with one mutex guarding every field. Push appends whole-frame
 * blocks and counts the audio held in seconds. The device thread reads the oldest block in place
 * with Front and advances it with Consume. Consume wakes a blocked producer through cv_ once the
 * held audio falls to capacity minus refill. End, Cancel and MarkPlayedOut only set flags and
 * notify; waits for the end use endCv_.
 */
#include "platform/audio/PcmRing.h"

#include <algorithm>
#include <chrono>

// The refill is clamped to half the capacity, so a full ring always wakes its producer by
// half-empty. Example: 0.1 s capacity with a 0.08 s refill gives 0.05, so Push resumes at 0.05 s
// held.
PcmRing::PcmRing(double capacitySeconds, double refillSeconds)
    : capacity_(std::max(capacitySeconds, 0.02)),
      refill_(std::clamp(refillSeconds, 0.0, capacity_ / 2)) {}

bool PcmRing::Push(const PcmFormat& format, const float* data, size_t frames) {
  if (frames == 0 || format.channels <= 0) return true;
  return Push(format, std::vector<float>(data, data + frames * size_t(format.channels)));
}

bool PcmRing::Push(const PcmFormat& format, std::vector<float>&& samples) {
  if (format.channels <= 0 || format.rate <= 0) return true;
  // Whole frames only; a block without one is never queued, where Front
  // would offer it as nothing to play.
  samples.resize(samples.size() - samples.size() % size_t(format.channels));
  if (samples.empty()) return true;
  std::unique_lock<std::mutex> lk(m_);
  // Only a ring already at capacity waits, so the block that crosses capacity is taken whole and
  // buffered_ may overshoot it.
  if (buffered_ >= capacity_)
    cv_.wait(lk, [&] { return cancelled_ || buffered_ <= capacity_ - refill_; });
  // After End, a push is dropped yet still reports true; only cancellation returns false.
  if (cancelled_ || ended_) return !cancelled_;
  Chunk c;
  c.format = format;
  c.samples = std::move(samples);
  // Example: 441 frames at 44100 Hz add 0.01 s.
  buffered_ += double(c.Frames()) / format.rate;
  chunks_.push_back(std::move(c));
  if (listener_) listener_();
  return true;
}

bool PcmRing::WaitForRefill() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return cancelled_ || buffered_ <= capacity_ - refill_; });
  return !cancelled_;
}

std::vector<float> PcmRing::TakeSpare() {
  std::vector<float> spare;
  {
    std::lock_guard<std::mutex> g(m_);
    spare.swap(spare_);
  }
  // Only the size is cleared; the room the block had is kept for the producer.
  spare.clear();
  return spare;
}

void PcmRing::End() {
  std::lock_guard<std::mutex> g(m_);
  ended_ = true;
  cv_.notify_all();
  if (listener_) listener_();
}

void PcmRing::SetListener(std::function<void()> onData) {
  std::lock_guard<std::mutex> g(m_);
  listener_ = std::move(onData);
}

void PcmRing::Cancel() {
  std::lock_guard<std::mutex> g(m_);
  cancelled_ = true;
  cv_.notify_all();
  endCv_.notify_all();
}

bool PcmRing::Front(Block& block) const {
  std::lock_guard<std::mutex> g(m_);
  if (chunks_.empty()) return false;
  const Chunk& c = chunks_.front();
  block.format = c.format;
  block.frames = c.Frames() - c.readFrames;
  block.samples = c.samples.data() + c.readFrames * size_t(c.format.channels);
  return true;
}

void PcmRing::Consume(size_t frames) {
  if (frames == 0) return;
  std::lock_guard<std::mutex> g(m_);
  if (chunks_.empty()) return;
  Chunk& c = chunks_.front();
  // Clamped to the unplayed part, so buffered_ never drops by more than this block holds.
  frames = std::min(frames, c.Frames() - c.readFrames);
  c.readFrames += frames;
  buffered_ -= double(frames) / c.format.rate;
  if (c.readFrames == c.Frames()) {
    // One spare at most: a block is kept only while none is held, and later played blocks are
    // freed.
    if (spare_.capacity() == 0) spare_ = std::move(c.samples);
    chunks_.pop_front();
  }
  if (chunks_.empty()) buffered_ = 0;  // no drift from rounding
  if (buffered_ <= capacity_ - refill_) cv_.notify_all();
}

void PcmRing::MarkPlayedOut() {
  std::lock_guard<std::mutex> g(m_);
  playedOut_ = true;
  endCv_.notify_all();
}

bool PcmRing::Empty() const {
  std::lock_guard<std::mutex> g(m_);
  return chunks_.empty();
}
bool PcmRing::Ended() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_;
}
bool PcmRing::PlayedOut() const {
  std::lock_guard<std::mutex> g(m_);
  return playedOut_;
}
bool PcmRing::Cancelled() const {
  std::lock_guard<std::mutex> g(m_);
  return cancelled_;
}
double PcmRing::BufferedSeconds() const {
  std::lock_guard<std::mutex> g(m_);
  return buffered_;
}

bool PcmRing::WaitPlayedOut() {
  std::unique_lock<std::mutex> lk(m_);
  endCv_.wait(lk, [&] { return playedOut_ || cancelled_; });
  return playedOut_;
}

bool PcmRing::WaitPlayedOut(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(m_);
  // The result is playedOut_, not the wait's outcome, so cancellation or a timeout give false.
  endCv_.wait_for(lk, limit, [&] { return playedOut_ || cancelled_; });
  return playedOut_;
}
