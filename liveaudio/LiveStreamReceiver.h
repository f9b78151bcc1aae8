#pragma once
// What the unicast and multicast live-audio receivers share: the MP3 FIFO,
// the read function a live stream pulls it through, and the burst cycle
// (gather the prebuffer or Buffers bytes, play a stream until it runs dry,
// again).
//
// Threads: Execute of the derived receiver runs RunBursts on the receiver's
// thread; the stream calls LiveStreamRead on its decoder thread; the
// datagram handler (the socket's listener thread) hands datagrams to the
// intake's sequence window, which writes the feed; the
// owner's Terminate wakes every wait through TerminateRequested. Nothing here
// throws except std::bad_alloc from CreateBuffer.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/LogRateLimit.h"
#include "liveaudio/ByteFifo.h"
#include "liveaudio/LiveFeed.h"
#include "liveaudio/LiveSourcePolicy.h"
#include "liveaudio/SequenceWindow.h"
#include "platform/audio/LiveStream.h"
#include "platform/thread/Thread.h"

constexpr int32_t LiveFifoCapacity = 100000;

// The feed and the window that puts datagrams in order on their way to it.
struct LiveIntake {
  // `lines` takes the lines its datagrams cause (out of order, overflow).
  LiveIntake(SequencePolicy policy, LogRateLimit* lines)
      : feed(LiveFifoCapacity), window(feed, policy, lines) {
    feed.Fifo().SetOverflowLines(lines);
  }
  LiveFeed feed;
  SequenceWindow window;
};

// The read function: waits up to 49 x 20 ms for data, then delivers what the
// FIFO holds (nothing ends the stream); nothing at once for a null intake or
// one that its receiver has stopped. The wait ends at the first write, not
// on a 20 ms tick; datagrams the window holds for a missing one are passed on
// when their time is up, also while nothing else comes.
LiveStream::Chunk LiveStreamRead(LiveIntake* intake, uint8_t* buffer, std::size_t length);

constexpr int32_t LivePrebufferBytes = 3000;

// "N packets, N lost, N reordered, N late, N duplicated, N ms concealed,
// lead N ms, drift +N ppm": the figures of one burst for its closing line.
std::string BurstFigures(const SequenceCounts& counts, const LiveStream::Figures& figures);
// The shorter form the status line shows while a burst plays.
std::string PlayingFigures(const SequenceCounts& counts, const LiveStream::Figures& figures);
// How long a receiver whose stream failed drops a sender that never pauses
// before it tries again.
constexpr std::chrono::seconds kRetryAfterFailure{3};

class LiveStreamReceiver : public Thread {
 public:
  ~LiveStreamReceiver() override;

 protected:
  // `sources`: who may be heard; none hears every sender.
  LiveStreamReceiver(std::string threadName, std::shared_ptr<LiveSourcePolicy> sources);

  struct BurstStyle {
    const char* playingLine;  // logged when a burst begins
    std::string playing;      // what the service's status line says while a burst plays
    const char* endedLine;    // logged with the burst's figures when it has played out
  };

  // What a burst that began when the settings file had been read
  // `readsAtStart` times waits to gather before it plays.
  static int32_t BurstThreshold(uint32_t readsAtStart);
  // The intake the handler feeds; reachable by the terminate hook while it lives.
  void CreateBuffer(SequencePolicy policy);
  void FreeBuffer();
  LiveIntake* Intake() const { return handlerIntake_.load(); }

  // Returns when the thread is terminated. A stream that cannot be created or
  // started costs its burst, not the receiver: after the log line the burst's
  // audio is dropped and the next one is awaited (the output may be back by
  // then).
  void RunBursts(const BurstStyle& style);

  void TerminateRequested() override;

  const std::shared_ptr<LiveSourcePolicy>& Sources() const { return sources_; }
  // The lines a datagram causes (out of order, FIFO overflow): a few a second.
  LogRateLimit& DatagramLines() { return datagramLines_; }

 private:
  std::shared_ptr<LiveSourcePolicy> sources_;
  LogRateLimit datagramLines_;
  // Returns once the FIFO holds enough to start a burst, or at Terminate.
  void AwaitBurstStart(LiveIntake& intake);
  // Plays one stream until it has played out; false when it could not start.
  bool PlayBurst(const BurstStyle& style, LiveIntake& intake);
  // After a failed burst: drops what arrives until the sender pauses (about a
  // second without data) or kRetryAfterFailure has passed.
  void SkipBurst(LiveIntake& intake);

  std::mutex playingGuard_;         // between the terminate hook and PlayBurst
  LiveStream* playing_ = nullptr;   // under playingGuard_: for the terminate hook
  std::mutex bufferGuard_;          // between the terminate hook and CreateBuffer/FreeBuffer
  SequenceCounts countsAtLastEnd_;  // receiver's thread
  std::unique_ptr<LiveIntake> intake_;
  std::atomic<LiveIntake*> handlerIntake_{nullptr};  // intake_ for the datagram handler, or null
};
