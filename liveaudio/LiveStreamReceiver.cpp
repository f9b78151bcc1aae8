#include "liveaudio/LiveStreamReceiver.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

LiveStream::Chunk LiveStreamRead(LiveIntake* intake, uint8_t* buffer, std::size_t length) {
  if (!intake) return {};
  using Clock = std::chrono::steady_clock;
  ByteFifo& fifo = intake->feed.Fifo();
  // About one second without data ends the stream; a short gap does not.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(49 * 20);
  for (;;) {
    const auto now = Clock::now();
    const auto due = intake->window.Expire(now);
    if (fifo.Interrupted()) return {};
    if (fifo.DataLength() > 0 || intake->feed.LossPending() || now >= giveUp) break;
    const auto until = due ? std::min(*due, giveUp) : giveUp;
    fifo.WaitUntil(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                       std::chrono::milliseconds(1),
                   [](int32_t held) { return held > 0; });
  }
  return intake->feed.Read(buffer, length);
}

LiveStreamReceiver::LiveStreamReceiver(std::string threadName,
                                       std::shared_ptr<LiveSourcePolicy> sources)
    : Thread(std::move(threadName), ThreadPriority::Higher), sources_(std::move(sources)) {}

LiveStreamReceiver::~LiveStreamReceiver() {
  TerminateAndWait();
  datagramLines_.Flush();
}

void LiveStreamReceiver::CreateBuffer(SequencePolicy policy) {
  auto intake = std::make_unique<LiveIntake>(policy, &datagramLines_);
  std::lock_guard<std::mutex> g(bufferGuard_);
  handlerIntake_ = intake.get();
  intake_ = std::move(intake);
  if (Terminated()) intake_->feed.Fifo().Interrupt();
}

void LiveStreamReceiver::FreeBuffer() {
  std::unique_ptr<LiveIntake> doomed;
  std::lock_guard<std::mutex> g(bufferGuard_);
  handlerIntake_ = nullptr;
  doomed = std::move(intake_);
}

void LiveStreamReceiver::TerminateRequested() {
  {
    std::lock_guard<std::mutex> g(bufferGuard_);
    // Wakes the burst wait and a read function sitting out its second.
    if (intake_) intake_->feed.Fifo().Interrupt();
  }
  // Cuts a playing burst off at once; a burst that starts after this sees
  // Terminated() itself.
  std::lock_guard<std::mutex> g(playingGuard_);
  if (playing_) playing_->CancelWait();
}

void LiveStreamReceiver::RunBursts(const BurstStyle& style) {
  LiveIntake& intake = *Intake();
  while (!Terminated()) {
    AwaitBurstStart(intake);
    if (Terminated()) break;
    LogLine(style.playingLine);
    if (!PlayBurst(style, intake)) SkipBurst(intake);
    // The burst is over: what its datagrams left out of the log is told now.
    datagramLines_.Flush();
  }
}

int32_t LiveStreamReceiver::BurstThreshold(uint32_t readsAtStart) {
  // Each burst starts on LivePrebufferBytes; the stored Buffers takes over
  // once the settings file has been read with one (within a main-loop pass,
  // a quarter of a second), and a file without one leaves the prebuffer.
  return Settings.BuffersReads.load() != readsAtStart ? Settings.Buffers.load()
                                                      : LivePrebufferBytes;
}

void LiveStreamReceiver::AwaitBurstStart(LiveIntake& intake) {
  const uint32_t readsAtStart = Settings.BuffersReads.load();
  // The stored Buffers applies from the next read on; a main loop that
  // sleeps while the settings file stays as it is reads it when asked.
  RequestSettingsRead();
  // Woken by every write and by Terminate; while data waits, the slice
  // looks again at the threshold, which a settings read changes without a
  // write, and passes on what the window has held long enough.
  while (!intake.feed.Fifo().WaitUntilWhileHolding(
      std::chrono::milliseconds(250),
      [&](int32_t held) { return Terminated() || held >= BurstThreshold(readsAtStart); })) {
    intake.window.Expire(std::chrono::steady_clock::now());
  }
}

bool LiveStreamReceiver::PlayBurst(const BurstStyle& style, LiveIntake& intake) {
  AudioError error = AudioError::None;
  LiveStream::Source source;
  source.feed = [&intake](uint8_t* buffer, std::size_t length) {
    return LiveStreamRead(&intake, buffer, length);
  };
  source.held = [&intake] { return static_cast<std::size_t>(intake.feed.DataLength()); };
  source.followLead = true;
  auto stream = LiveStream::Create(std::move(source), error);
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
    // Woken when the stream has played out; meanwhile the status line shows
    // how the burst fares, once a second.
    if (stream->WaitUntilInactive(std::chrono::seconds(1)) == StreamState::Stopped) break;
    ServiceStatus().LiveFigures(
        style.playing,
        PlayingFigures(intake.window.Counts() - countsAtLastEnd_, stream->CurrentFigures()));
  }
  {
    std::lock_guard<std::mutex> g(playingGuard_);
    playing_ = nullptr;
  }
  const LiveStream::Figures figures = stream->CurrentFigures();
  stream.reset();
  ServiceStatus().LiveEnded(style.playing);
  // Counted from the end of the last burst: the datagrams of the prebuffer
  // belong to this one.
  const SequenceCounts counts = intake.window.Counts();
  LogLine(style.endedLine + BurstFigures(counts - countsAtLastEnd_, figures));
  countsAtLastEnd_ = counts;
  return true;
}

void LiveStreamReceiver::SkipBurst(LiveIntake& intake) {
  ByteFifo& fifo = intake.feed.Fifo();
  const auto giveUp = std::chrono::steady_clock::now() + kRetryAfterFailure;
  do {
    intake.feed.Clear();
    if (!fifo.WaitUntil(std::chrono::seconds(1),
                        [this](int32_t held) { return Terminated() || held > 0; }))
      return;  // the sender paused: this burst is over
  } while (!Terminated() && std::chrono::steady_clock::now() < giveUp);
  intake.feed.Clear();
}

std::string PlayingFigures(const SequenceCounts& counts, const LiveStream::Figures& figures) {
  char drift[32];
  std::snprintf(drift, sizeof drift, "%+.0f", figures.driftPpm);
  // The lead in steps of 10 ms: the line changes when something happens, not
  // with every datagram's jitter.
  return std::to_string(counts.lost) + " lost, " + std::to_string(counts.reordered) +
         " reordered, " + std::to_string(counts.late) + " late, " +
         std::to_string(std::lround(figures.concealedMs)) + " ms concealed, lead " +
         std::to_string(std::lround(figures.leadMs / 10) * 10) + " ms, drift " + drift + " ppm";
}

std::string BurstFigures(const SequenceCounts& counts, const LiveStream::Figures& figures) {
  char drift[32];
  std::snprintf(drift, sizeof drift, "%+.0f", figures.driftPpm);
  return std::to_string(counts.received) + " packets, " + std::to_string(counts.lost) + " lost, " +
         std::to_string(counts.reordered) + " reordered, " + std::to_string(counts.late) +
         " late, " + std::to_string(counts.duplicated) + " duplicated, " +
         std::to_string(std::lround(figures.concealedMs)) + " ms concealed, lead " +
         std::to_string(std::lround(figures.leadMs)) + " ms, drift " + drift + " ppm";
}
