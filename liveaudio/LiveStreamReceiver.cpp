#include "liveaudio/LiveStreamReceiver.h"

#include <string>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

std::size_t LiveStreamRead(LiveMp3Fifo* fifo, uint8_t* buffer, std::size_t length) {
  if (!fifo) return 0;
  // About one second without data ends the stream; a short gap does not.
  const bool hasData = fifo->WaitUntil(std::chrono::milliseconds(49 * 20),
                                       [](int32_t held) { return held > 0; });
  if (!hasData || fifo->Interrupted()) return 0;
  const auto asked = static_cast<int32_t>(std::min<std::size_t>(length, 0x7FFFFFFF));
  return static_cast<std::size_t>(std::max(fifo->ReadBuffer(buffer, asked), 0));
}

LiveStreamReceiver::LiveStreamReceiver(std::string threadName)
    : Thread(std::move(threadName), ThreadPriority::Higher) {}

LiveStreamReceiver::~LiveStreamReceiver() { TerminateAndWait(); }

void LiveStreamReceiver::CreateBuffer() {
  auto fifo = std::make_unique<LiveMp3Fifo>(LiveFifoCapacity);
  std::lock_guard<std::mutex> g(bufferGuard_);
  fifo_ = fifo.get();
  mp3buffer_ = std::move(fifo);
  if (Terminated()) mp3buffer_->Interrupt();
}

void LiveStreamReceiver::FreeBuffer() {
  std::unique_ptr<LiveMp3Fifo> doomed;
  std::lock_guard<std::mutex> g(bufferGuard_);
  fifo_ = nullptr;
  doomed = std::move(mp3buffer_);
}

void LiveStreamReceiver::TerminateRequested() {
  {
    std::lock_guard<std::mutex> g(bufferGuard_);
    // Wakes the burst wait and a read function sitting out its second.
    if (mp3buffer_) mp3buffer_->Interrupt();
  }
  // Cuts a playing burst off at once; a burst that starts after this sees
  // Terminated() itself.
  std::lock_guard<std::mutex> g(playingGuard_);
  if (playing_) playing_->CancelWait();
}

void LiveStreamReceiver::RunBursts(const BurstStyle& style) {
  LiveMp3Fifo& fifo = *Buffer();
  while (!Terminated()) {
    Settings.Buffers = LivePrebufferBytes;
    // Woken by every write and by Terminate; while data waits, the slice
    // re-reads Buffers when a settings reload changes it without a write.
    while (!fifo.WaitUntilWhileHolding(std::chrono::milliseconds(250), [this](int32_t held) {
      return Terminated() || held >= Settings.Buffers.load();
    })) {
    }
    if (Terminated()) break;
    LogLine(style.playingLine);
    if (!PlayBurst(style, fifo)) SkipBurst(fifo);
  }
}

bool LiveStreamReceiver::PlayBurst(const BurstStyle& style, LiveMp3Fifo& fifo) {
  AudioError error = AudioError::None;
  const auto read = [&fifo](uint8_t* buffer, std::size_t length) {
    return LiveStreamRead(&fifo, buffer, length);
  };
  auto stream = LiveStream::Create(read, error);
  if (!stream) {
    LogLine("Could not create BASS stream: " + std::to_string(AudioErrorNumber(error)));
    return false;
  }
  if (error = stream->Play(); error != AudioError::None) {
    LogLine("Could not start BASS playback: " + std::to_string(AudioErrorNumber(error)));
    return false;
  }
  ServiceStatus().LiveStarted(style.playing);
  {
    // The terminate hook cuts the wait short; seen either here or by the hook.
    std::lock_guard<std::mutex> g(playingGuard_);
    playing_ = stream.get();
  }
  while (!Terminated()) {
    // Woken when the stream has played out; the limit only guards against a
    // wake that never comes.
    if (stream->WaitUntilInactive(std::chrono::seconds(5)) == StreamState::Stopped) break;
  }
  {
    std::lock_guard<std::mutex> g(playingGuard_);
    playing_ = nullptr;
  }
  stream.reset();
  ServiceStatus().LiveEnded(style.playing);
  return true;
}

void LiveStreamReceiver::SkipBurst(LiveMp3Fifo& fifo) {
  const auto giveUp = std::chrono::steady_clock::now() + kRetryAfterFailure;
  do {
    fifo.Clear();
    if (!fifo.WaitUntil(std::chrono::seconds(1), [this](int32_t held) { return Terminated() || held > 0; }))
      return;  // the sender paused: this burst is over
  } while (!Terminated() && std::chrono::steady_clock::now() < giveUp);
  fifo.Clear();
}
