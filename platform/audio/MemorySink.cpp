// Unit tests' sink: keeps what a device played in memory, by PCM name. It
// takes audio as fast as the sources deliver (no real-time pace), or, when a
// test gives it a clock, plays a short queue in real time as a sound card
// would, so that what a drop throws away never counts as played.
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSink.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Recorded {
  std::mutex lock;
  std::map<std::string, std::vector<int16_t>> audio;
  std::set<std::string> failing;
  std::map<std::string, int> clockQueueMs;  // devices with a clock of their own; < 0: as asked
  std::map<std::string, int> stallMs;       // the next write returns this long after it wrote
  std::map<std::string, MemorySinkStats> stats;
};

// Shared with every sink, so that a device closing at process exit never
// writes into a registry already destroyed.
const std::shared_ptr<Recorded>& SharedRecording() {
  static const auto recorded = std::make_shared<Recorded>();
  return recorded;
}

class MemorySink : public AudioSink {
 public:
  explicit MemorySink(std::string pcmName)
      : pcmName_(std::move(pcmName)), recorded_(SharedRecording()) {}
  ~MemorySink() override { Close(); }

  AudioError Open(int rate, int queueMs) override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    auto& st = recorded_->stats[pcmName_];
    if (recorded_->failing.count(pcmName_)) return AudioError::Driver;
    if (st.open) st.overlapping = true;  // two sinks holding one device at once
    st.open = true;
    ++st.opens;
    st.askedMs = queueMs;
    open_ = true;
    rate_ = rate;
    const auto c = recorded_->clockQueueMs.find(pcmName_);
    const int grantedMs = c == recorded_->clockQueueMs.end() ? 0
                          : c->second < 0                    ? queueMs
                                                             : c->second;
    capacity_ = long(rate) * grantedMs / 1000;
    queued_ = 0;
    fed_ = false;
    return AudioError::None;
  }

  void Close() override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    if (!open_) return;
    open_ = false;
    recorded_->stats[pcmName_].open = false;
  }

  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>& stop) override {
    if (capacity_ > 0) {
      // A full queue waits for the clock, as a sound card's does.
      while (QueuedFrames() + frames > capacity_ && !stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int stall = 0;
    {
      std::lock_guard<std::mutex> g(recorded_->lock);
      if (recorded_->failing.count(pcmName_)) return false;
      auto& v = recorded_->audio[pcmName_];
      v.insert(v.end(), stereo, stereo + size_t(frames) * 2);
      if (capacity_ > 0) {
        Advance();
        queued_ += frames;
        fed_ = true;
      }
      std::swap(stall, recorded_->stallMs[pcmName_]);
    }
    // Held as long as asked, but never past a stop: a sink returns soon after it.
    for (const auto until = Clock::now() + std::chrono::milliseconds(stall);
         Clock::now() < until && !stop;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  bool HasOwnClock() const override { return capacity_ > 0; }
  long QueuedFrames() override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    Advance();
    return long(std::ceil(queued_));
  }
  long QueueCapacity() const override { return capacity_; }

  void Drop() override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    ++recorded_->stats[pcmName_].drops;
    if (capacity_ == 0) return;
    Advance();
    // What was queued and not played never reached the listener.
    auto& v = recorded_->audio[pcmName_];
    v.resize(v.size() - std::min(v.size(), size_t(queued_) * 2));
    queued_ = 0;
    fed_ = false;
  }

  bool Paced() const override { return capacity_ > 0; }

 private:
  // Plays the queue by the clock; under recorded_->lock.
  // Time the clock found nothing queued after a write is counted as starved
  // (a sound card would have played silence then).
  void Advance() {
    const auto now = Clock::now();
    const double clockFrames = std::chrono::duration<double>(now - tick_).count() * rate_;
    if (fed_ && clockFrames > queued_)
      recorded_->stats[pcmName_].starvedSeconds += (clockFrames - queued_) / rate_;
    queued_ = std::max(0.0, queued_ - clockFrames);
    tick_ = now;
  }

  std::string pcmName_;
  std::shared_ptr<Recorded> recorded_;
  bool open_ = false;
  int rate_ = 44100;
  long capacity_ = 0;  // 0: no clock
  double queued_ = 0;  // frames, with the part of one the clock has played
  bool fed_ = false;   // written since open or drop
  Clock::time_point tick_ = Clock::now();
};

}  // namespace

std::unique_ptr<AudioSink> MakeMemorySink(const std::string& pcmName) {
  return std::make_unique<MemorySink>(pcmName);
}

std::vector<int16_t> TakeMemorySinkAudio(const std::string& pcmName) {
  const auto& rec = SharedRecording();
  std::lock_guard<std::mutex> g(rec->lock);
  std::vector<int16_t> out;
  auto it = rec->audio.find(pcmName);
  if (it != rec->audio.end()) {
    // Copied out rather than swapped: the sink keeps its storage, so that the
    // device writing on does not regrow it from nothing (a benchmark would
    // time the sink's reallocations and page faults, not the engine).
    out.assign(it->second.begin(), it->second.end());
    it->second.clear();
  }
  return out;
}

void SetMemorySinkFailing(const std::string& pcmName, bool failing) {
  const auto& rec = SharedRecording();
  std::lock_guard<std::mutex> g(rec->lock);
  if (failing)
    rec->failing.insert(pcmName);
  else
    rec->failing.erase(pcmName);
}

void SetMemorySinkClock(const std::string& pcmName, int queueMs) {
  {
    const auto& rec = SharedRecording();
    std::lock_guard<std::mutex> g(rec->lock);
    if (queueMs != 0)
      rec->clockQueueMs[pcmName] = queueMs;
    else
      rec->clockQueueMs.erase(pcmName);
  }
  AudioEngine::Instance().ReopenDevicesForTests();
}

void StallMemorySinkWrite(const std::string& pcmName, int ms) {
  const auto& rec = SharedRecording();
  std::lock_guard<std::mutex> g(rec->lock);
  rec->stallMs[pcmName] = ms;
}

MemorySinkStats MemorySinkStatsOf(const std::string& pcmName) {
  const auto& rec = SharedRecording();
  std::lock_guard<std::mutex> g(rec->lock);
  return rec->stats[pcmName];
}
