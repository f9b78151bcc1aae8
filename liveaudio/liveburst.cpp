/*
 * Plays a live MP3 FIFO in bursts through a BASS user-file stream. RunBursts waits until the
 * prebuffer amount is held, creates a stream whose read procedure LiveStreamRead drains the FIFO,
 * and polls until that stream stops, then waits again. The FIFO is created and freed under
 * bufferGuard_, and TerminateRequested interrupts it so that both the burst wait and a blocked
 * read procedure return.
 */
#include "liveaudio/liveburst.h"

#include <string>

#include "common/clientsettings.h"
#include "common/kestlogging.h"

DWORD LiveStreamRead(void* buffer, DWORD length, void* user) {
  auto* fifo = static_cast<TVaskFifoBufferRTP*>(user);
  if (!fifo) return 0;
  // About one second without data ends the stream; a short gap does not.
  const bool hasData = fifo->WaitUntil(std::chrono::milliseconds(49 * 20),
                                       [](int32_t held) { return held > 0; });
  if (!hasData || fifo->Interrupted()) return 0;
  // Clamped so that a request above 2^31-1 bytes is not read as a negative int32_t.
  const auto asked = static_cast<int32_t>(std::min<DWORD>(length, 0x7FFFFFFF));
  return static_cast<DWORD>(fifo->ReadBuffer(buffer, asked));
}

QWORD LiveStreamLength(void*) { return 0; }

void LiveStreamClose(void*) {}

TLiveBurstThread::TLiveBurstThread() : TThread(TThreadPriority::Higher) {}

TLiveBurstThread::~TLiveBurstThread() { TerminateAndWait(); }

void TLiveBurstThread::CreateBuffer() {
  auto fifo = std::make_unique<TVaskFifoBufferRTP>(LiveFifoCapacity);
  std::lock_guard<std::mutex> g(bufferGuard_);
  fifo_ = fifo.get();
  mp3buffer_ = std::move(fifo);
  // A Terminate that came before the FIFO existed found nothing to interrupt; this catches it, so
  // the first wait returns at once.
  if (Terminated()) mp3buffer_->Interrupt();
}

void TLiveBurstThread::FreeBuffer() {
  // Declared before the guard, so the FIFO is destroyed only after the lock is released.
  std::unique_ptr<TVaskFifoBufferRTP> doomed;
  std::lock_guard<std::mutex> g(bufferGuard_);
  fifo_ = nullptr;
  doomed = std::move(mp3buffer_);
}

void TLiveBurstThread::TerminateRequested() {
  std::lock_guard<std::mutex> g(bufferGuard_);
  // Wakes the burst wait and a read procedure sitting out its second.
  if (mp3buffer_) mp3buffer_->Interrupt();
}

bool TLiveBurstThread::RunBursts(const TBurstStyle& style) {
  TVaskFifoBufferRTP& fifo = *Buffer();
  while (!Terminated()) {
    // Every burst starts again from the prebuffer amount.
    Settings.Buffers = LivePrebufferBytes;
    // Woken by every write and by Terminate; the slice only re-reads Buffers
    // when a settings reload changes it without a write.
    while (!fifo.WaitUntil(std::chrono::milliseconds(250), [this](int32_t held) {
      return Terminated() || held >= Settings.Buffers.load();
    })) {
    }
    if (Terminated()) break;
    LogLine(style.playingLine);
    Stream = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, style.flags, &fileprocs, &fifo);
    if (Stream == 0) {
      LogLine("Could not create BASS stream: " + std::to_string(BASS_ErrorGetCode()));
      return false;
    }
    if (!BASS_ChannelPlay(Stream, 0)) {
      LogLine("Could not start BASS playback: " + std::to_string(BASS_ErrorGetCode()));
      BASS_StreamFree(Stream);
      Stream = 0;
      return false;
    }
    for (;;) {
      const DWORD state = BASS_ChannelIsActive(Stream);
      // Playing, stalled and paused keep the loop going; stopped, as after LiveStreamRead returned
      // 0, ends the burst, and the outer loop waits for the prebuffer again.
      if (state < BASS_ACTIVE_PLAYING || state > BASS_ACTIVE_PAUSED) break;
      if (WaitTerminated(std::chrono::milliseconds(50))) break;
    }
    if (style.stopBeforeFree) BASS_ChannelStop(Stream);
    BASS_StreamFree(Stream);
    Stream = 0;
  }
  return true;
}
