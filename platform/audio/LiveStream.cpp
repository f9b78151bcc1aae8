#include "platform/audio/LiveStream.h"

#include "platform/audio/OutputSession.h"

std::unique_ptr<LiveStream> LiveStream::Create(ReadFunction read, AudioError& error) {
  auto slot = OutputSession::Instance().AddStream(std::move(read), error);
  if (!slot) return nullptr;
  return std::unique_ptr<LiveStream>(new LiveStream(std::move(slot)));
}

LiveStream::LiveStream(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

LiveStream::~LiveStream() {
  OutputSession::Instance().Remove(slot_);
}

AudioError LiveStream::Play() {
  return OutputSession::Instance().Play(*slot_);
}

void LiveStream::Stop() {
  OutputSession::Instance().Stop(*slot_);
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
