/*
 * LiveStream is a handle on a shared slot in OutputSession. Each method forwards the slot to the
 * session singleton, so all state and locking live there. The ReadFunction overload wraps the
 * reader into a Source whose feed reports no lost bytes.
 */
#include "platform/audio/LiveStream.h"

#include "platform/audio/OutputSession.h"

std::unique_ptr<LiveStream> LiveStream::Create(ReadFunction read, AudioError& error) {
  Source source;
  source.feed = [read = std::move(read)](uint8_t* buffer, std::size_t capacity) {
    // An empty read function yields 0 bytes with none lost, which ends the stream at once.
    return Chunk{read ? read(buffer, capacity) : 0, 0};
  };
  return Create(std::move(source), error);
}

std::unique_ptr<LiveStream> LiveStream::Create(Source source, AudioError& error) {
  auto slot = OutputSession::Instance().AddStream(std::move(source), error);
  // A null slot means no output is open. AddStream has already set error to NotOpen.
  if (!slot) return nullptr;
  return std::unique_ptr<LiveStream>(new LiveStream(std::move(slot)));
}

LiveStream::LiveStream(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

LiveStream::~LiveStream() {
  // Removing the slot detaches it and waits for its decoder thread, after which the read function
  // is never called again.
  OutputSession::Instance().Remove(slot_);
}

AudioError LiveStream::Play() {
  return OutputSession::Instance().Play(*slot_);
}

void LiveStream::Stop() {
  OutputSession::Instance().Stop(*slot_);
}

LiveStream::Figures LiveStream::CurrentFigures() const {
  return OutputSession::Instance().CurrentFigures(*slot_);
}

StreamState LiveStream::State() const {
  return OutputSession::Instance().State(*slot_);
}

StreamState LiveStream::WaitUntilInactive(std::chrono::milliseconds limit) const {
  return OutputSession::Instance().WaitUntilInactive(*slot_, limit);
}

void LiveStream::CancelWait() const {
  OutputSession::Instance().CancelWait(*slot_);
}
