/*
 * Implements AudioOutput and the state behind LiveStream as one process-wide OutputSession. Open
 * takes a device from AudioEngine, and each stream adds a slot that owns a UserStream decoder.
 * Play and Stop attach or detach that decoder's ring on the device. One mutex guards device_,
 * streams_ and each slot's playing and decoder fields. Close and Remove move decoders out under
 * the lock and destroy them after releasing it, so waiting for decoder threads never blocks other
 * callers.
 */
#include "platform/audio/AudioOutput.h"

#include <algorithm>
#include <cstdint>

#include "platform/audio/OutputSession.h"

namespace {

// Cancels every decoder first and joins them afterwards, so that ending many
// streams waits for the slowest read function once, not for each in turn.
void EndDecoders(std::vector<std::unique_ptr<UserStream>>& decoders) {
  for (auto& d : decoders) d->Cancel();
  decoders.clear();
}

}  // namespace

// A function-local static is built on the first call, and the language makes that first
// construction thread-safe.
OutputSession& OutputSession::Instance() {
  static OutputSession session;
  return session;
}

AudioError OutputSession::Open(int deviceNumber, int rate) {
  // Takes one forced failure atomically. compare_exchange_weak fails and the loop retries when
  // another thread took one first or the exchange fails spuriously. With a count of 2, exactly two
  // opens return forcedError_ without touching the lock or the device. A count of 0 or below
  // forces nothing.
  for (int left = forcedFailures_; left > 0; left = forcedFailures_)
    if (forcedFailures_.compare_exchange_weak(left, left - 1)) return forcedError_;
  std::lock_guard<std::mutex> g(lock_);
  // Only one output may be open per process.
  if (device_) return AudioError::AlreadyOpen;
  AudioError error = AudioError::Unknown;
  // A rate of 0 or below falls back to 44100. error is preset to Unknown, and that value is what
  // returns if OpenDevice leaves it unset.
  auto device = AudioEngine::Instance().OpenDevice(deviceNumber, rate > 0 ? rate : 44100, error);
  if (!device) return error;
  device_ = std::move(device);
  return AudioError::None;
}

void OutputSession::Close() {
  std::vector<std::unique_ptr<UserStream>> ending;
  std::shared_ptr<AudioDevice> device;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& s : streams_) {
      // Only playing streams are attached, so only those are detached. The figures are saved
      // before the decoder leaves, so CurrentFigures still answers afterwards.
      if (s->playing) device_->Detach(s->decoder->Ring());
      s->playing = false;
      s->last = s->decoder->CurrentFigures();
      ending.push_back(std::move(s->decoder));
    }
    streams_.clear();
    // Moving device_ out makes IsOpen false at once, so a new Open can proceed while the old
    // decoders are still being joined. This reference is dropped only after EndDecoders returns.
    device = std::move(device_);
  }
  EndDecoders(ending);
}

bool OutputSession::IsOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return device_ != nullptr;
}

std::shared_ptr<LiveStream::Slot> OutputSession::AddStream(LiveStream::Source source,
                                                           AudioError& error) {
  std::lock_guard<std::mutex> g(lock_);
  if (!device_) {
    error = AudioError::NotOpen;
    return nullptr;
  }
  // The slot is shared between streams_ and the LiveStream. After Close clears streams_, the
  // LiveStream still holds a slot whose decoder is null.
  auto slot = std::make_shared<LiveStream::Slot>();
  const AudioEngine& engine = AudioEngine::Instance();
  slot->decoder =
      std::make_unique<UserStream>(std::move(source), engine.BufferLength(), engine.UpdatePeriod());
  streams_.push_back(slot);
  error = AudioError::None;
  return slot;
}

AudioError OutputSession::Play(LiveStream::Slot& slot) {
  std::lock_guard<std::mutex> g(lock_);
  // A null decoder means Close or Remove already ended this stream.
  if (!slot.decoder) return AudioError::Handle;
  // Playing an already playing stream changes nothing.
  if (!slot.playing) {
    device_->Attach(slot.decoder->Ring());
    slot.playing = true;
  }
  return AudioError::None;
}

void OutputSession::Stop(LiveStream::Slot& slot) {
  std::lock_guard<std::mutex> g(lock_);
  if (!slot.playing) return;
  device_->Detach(slot.decoder->Ring());
  slot.playing = false;
}

void OutputSession::Remove(const std::shared_ptr<LiveStream::Slot>& slot) {
  std::unique_ptr<UserStream> decoder;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (slot->playing) device_->Detach(slot->decoder->Ring());
    slot->playing = false;
    // After a Close the decoder is already gone, and the figures saved then are kept.
    if (slot->decoder) slot->last = slot->decoder->CurrentFigures();
    decoder = std::move(slot->decoder);
    // Removes by pointer identity. Erasing an absent slot does nothing.
    streams_.erase(std::remove(streams_.begin(), streams_.end(), slot), streams_.end());
  }
  decoder.reset();  // waits for the decoder thread, outside the lock
}

LiveStream::Figures OutputSession::CurrentFigures(const LiveStream::Slot& slot) {
  std::lock_guard<std::mutex> g(lock_);
  return slot.decoder ? slot.decoder->CurrentFigures() : slot.last;
}

StreamState OutputSession::State(const LiveStream::Slot& slot) {
  std::lock_guard<std::mutex> g(lock_);
  if (!slot.playing) return StreamState::Stopped;
  const auto& ring = slot.decoder->Ring();
  // A ring that has played out counts as stopped, although playing is still true. An empty ring
  // that has ended but not played out counts as Playing, because the device is still draining it.
  if (ring->PlayedOut()) return StreamState::Stopped;
  if (ring->Empty() && !ring->Ended()) return StreamState::Stalled;
  return StreamState::Playing;
}

StreamState OutputSession::WaitUntilInactive(const LiveStream::Slot& slot,
                                             std::chrono::milliseconds limit) {
  std::shared_ptr<PcmRing> ring;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A copy of the ring keeps it alive while waiting without the lock.
    if (slot.playing) ring = slot.decoder->Ring();
  }
  // Only the ring is held: a close from another thread still ends the stream
  // (and waits for its decoder) itself, and cancels the ring, which wakes us.
  if (ring) ring->WaitPlayedOut(limit);
  // Re-reads the state under the lock, since a Stop or Close may have run during the wait.
  return State(slot);
}

void OutputSession::CancelWait(const LiveStream::Slot& slot) {
  std::lock_guard<std::mutex> g(lock_);
  if (slot.decoder) slot.decoder->Cancel();
}

// The error is stored before the count, so an Open that sees the new count returns this error.
void OutputSession::FailNextOpens(int count, AudioError error) {
  forcedError_ = error;
  forcedFailures_ = count;
}

std::unique_ptr<AudioOutput> AudioOutput::Open(int deviceNumber, int rate, AudioError& error) {
  error = OutputSession::Instance().Open(deviceNumber, rate);
  if (error != AudioError::None) return nullptr;
  // Uses new because the constructor is private to make_unique.
  return std::unique_ptr<AudioOutput>(new AudioOutput());
}

AudioOutput::~AudioOutput() {
  // Closes whatever output the session holds and waits for its decoders.
  OutputSession::Instance().Close();
}

bool AudioOutput::IsOpen() {
  return OutputSession::Instance().IsOpen();
}

void AudioOutput::FailNextOpensForTests(int count, AudioError error) {
  OutputSession::Instance().FailNextOpens(count, error);
}

int AudioOutput::PendingOpenFailuresForTests() {
  return OutputSession::Instance().PendingOpenFailures();
}
