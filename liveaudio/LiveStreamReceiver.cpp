#include "liveaudio/LiveStreamReceiver.h"

#include <string>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

std::size_t LiveStreamRead(ByteFifo* fifo, uint8_t* buffer, std::size_t length) {
  if (!fifo) return 0;
  // About one second without data ends the stream; a short gap does not.
  const bool hasData =
      fifo->WaitUntil(std::chrono::milliseconds(49 * 20), [](int32_t held) { return held > 0; });
  if (!hasData || fifo->Interrupted()) return 0;
  const auto asked = static_cast<int32_t>(std::min<std::size_t>(length, 0x7FFFFFFF));
  return static_cast<std::size_t>(std::max(fifo->ReadBuffer(buffer, asked), 0));
}

LiveStreamReceiver::LiveStreamReceiver(std::string threadName)
    : Thread(std::move(threadName), ThreadPriority::Higher) {}

LiveStreamReceiver::~LiveStreamReceiver() {
  TerminateAndWait();
}

void LiveStreamReceiver::CreateBuffer() {
  auto fifo = std::make_unique<ByteFifo>(LiveFifoCapacity, FifoOverflow::LogAndDrop);
  std::lock_guard<std::mutex> g(bufferGuard_);
  handlerFifo_ = fifo.get();
  mp3Fifo_ = std::move(fifo);
  if (Terminated()) mp3Fifo_->Interrupt();
}

void LiveStreamReceiver::FreeBuffer() {
  std::unique_ptr<ByteFifo> doomed;
  std::lock_guard<std::mutex> g(bufferGuard_);
  handlerFifo_ = nullptr;
  doomed = std::move(mp3Fifo_);
}

void LiveStreamReceiver::TerminateRequested() {
  {
    std::lock_guard<std::mutex> g(bufferGuard_);
    // Wakes the burst wait and a read function sitting out its second.
    if (mp3Fifo_) mp3Fifo_->Interrupt();
  }
  // Cuts a playing burst off at once; a burst that starts after this sees
  // Terminated() itself.
  std::lock_guard<std::mutex> g(playingGuard_);
  if (playing_) playing_->CancelWait();
}

void LiveStreamReceiver::RunBursts(const BurstStyle& style) {
  ByteFifo& fifo = *Buffer();
  while (!Terminated()) {
    AwaitBurstStart(fifo);
    if (Terminated()) break;
    LogLine(style.playingLine);
    if (!PlayBurst(style, fifo)) SkipBurst(fifo);
  }
}

int32_t LiveStreamReceiver::BurstThreshold(uint32_t readsAtStart) {
  // Each burst starts on LivePrebufferBytes; the stored Buffers takes over
  // once the settings file has been read with one (within a main-loop pass,
  // a quarter of a second), and a file without one leaves the prebuffer.
  return Settings.BuffersReads.load() != readsAtStart ? Settings.Buffers.load()
                                                      : LivePrebufferBytes;
}

void LiveStreamReceiver::AwaitBurstStart(ByteFifo& fifo) {
  const uint32_t readsAtStart = Settings.BuffersReads.load();
  // The stored Buffers applies from the next read on; a main loop that
  // sleeps while the settings file stays as it is reads it when asked.
  RequestSettingsRead();
  // Woken by every write and by Terminate; while data waits, the slice
  // looks again at the threshold, which a settings read changes without a
  // write.
  while (!fifo.WaitUntilWhileHolding(std::chrono::milliseconds(250), [&](int32_t held) {
    return Terminated() || held >= BurstThreshold(readsAtStart);
  })) {
  }
}

bool LiveStreamReceiver::PlayBurst(const BurstStyle& style, ByteFifo& fifo) {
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

void LiveStreamReceiver::SkipBurst(ByteFifo& fifo) {
  const auto giveUp = std::chrono::steady_clock::now() + kRetryAfterFailure;
  do {
    fifo.Clear();
    if (!fifo.WaitUntil(std::chrono::seconds(1),
                        [this](int32_t held) { return Terminated() || held > 0; }))
      return;  // the sender paused: this burst is over
  } while (!Terminated() && std::chrono::steady_clock::now() < giveUp);
  fifo.Clear();
}
