#pragma once
// A bounded queue of decoded audio between one producer (a decoder or a pull
// thread) and the device thread that plays it. Audio is float, interleaved,
// one or two channels; the format may change between pushes (a stream that
// switches sample rate mid-way); each block pushed keeps its own, and the
// device thread reads the blocks in place, oldest first.
//
// Threads: Push/End from the producer thread; Front/Consume/MarkPlayedOut
// from the device thread; Cancel and the queries from any thread. Nothing
// throws except std::bad_alloc.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct PcmFormat {
  int rate = 0;
  int channels = 0;
  bool operator==(const PcmFormat&) const = default;
};

class PcmRing {
 public:
  // capacitySeconds: how much audio Push lets in before it waits; once full,
  // Push waits until refillSeconds of room have been played, so that a
  // producer running ahead is woken once per refill, not once per frame played.
  explicit PcmRing(double capacitySeconds, double refillSeconds = 0);
  PcmRing(const PcmRing&) = delete;
  PcmRing& operator=(const PcmRing&) = delete;

  // Appends `frames` frames; waits while the ring is full. False once cancelled.
  bool Push(const PcmFormat& format, const float* data, size_t frames);
  // The same, taking the samples over (interleaved, whole frames).
  bool Push(const PcmFormat& format, std::vector<float>&& samples);
  // Waits while less than a refill's worth of room is left, full or not: a
  // producer that reads its input as it trickles in (a live stream) then
  // comes for it once per refill, with all that has come meanwhile, instead
  // of once per datagram. False once cancelled.
  bool WaitForRefill();
  // A block that has been played out, empty with its room kept, for the
  // producer to fill and push again; an empty vector when there is none.
  // Reused, the producer's blocks are never fresh pages to fault in, nor
  // pages the device thread hands back to the system.
  std::vector<float> TakeSpare();
  // No more audio will come; what is held still plays.
  void End();
  // Wakes a waiting Push for good; later pushes are dropped.
  void Cancel();

  // The unplayed part of the oldest block, read in place: the device thread
  // mixes it straight from where the producer put it, with no copy in
  // between. Valid until Consume has taken all of it (only Consume removes
  // blocks, on the device thread). False when nothing is held.
  struct Block {
    const float* samples = nullptr;
    size_t frames = 0;
    PcmFormat format;
  };
  bool Front(Block& block) const;
  // Marks `frames` of the oldest block played, at most what Front gave.
  void Consume(size_t frames);
  // Device thread: everything pushed before End has been played.
  void MarkPlayedOut();

  bool Empty() const;
  bool Ended() const;
  bool PlayedOut() const;
  bool Cancelled() const;
  double BufferedSeconds() const;
  // Waits until played out or cancelled, at most `limit`; true when played out.
  bool WaitPlayedOut(std::chrono::milliseconds limit);
  // The same without a time limit: until played out or cancelled.
  bool WaitPlayedOut();
  // Called (under the ring's lock, so keep it short and never call back into
  // the ring) after each push and at the end; once SetListener(nullptr) has
  // returned it is never called again. Lets a device that is waiting for
  // audio start at once.
  void SetListener(std::function<void()> onData);

  // A live stream whose producer keeps its lead: the device plays it at
  // Rate() (input frames per output frame, within 0.2 % of 1) through a
  // variable-rate resampler. Set before the ring is attached.
  void SetFollowsLead(bool follows) { followsLead_ = follows; }
  bool FollowsLead() const { return followsLead_; }
  void SetRate(double rate) { rate_ = rate; }
  double Rate() const { return rate_; }

 private:
  struct Chunk {
    PcmFormat format;
    std::vector<float> samples;
    size_t readFrames = 0;
    size_t Frames() const { return samples.size() / format.channels; }
  };
  const double capacity_;
  const double refill_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // room for the producer
  // Played out or cancelled: apart from cv_, so that a stream's owner waiting
  // for the end is not woken by every Consume that makes room.
  std::condition_variable endCv_;
  std::deque<Chunk> chunks_;
  std::vector<float> spare_;  // the last block played out, for TakeSpare
  double buffered_ = 0;       // seconds held
  bool ended_ = false;
  bool cancelled_ = false;
  bool playedOut_ = false;
  std::function<void()> listener_;
  std::atomic<bool> followsLead_{false};
  std::atomic<double> rate_{1.0};
};
