#include "platform/audio/AudioEngine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/MixMath.h"
#include "platform/audio/MixSource.h"
#include "platform/audio/bass.h"
#include "platform/thread/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The device queue: short, so that a source attached beside a playing one is
// heard soon and a detach drops little of the others; deeper after each
// underrun (a busy machine, a sound server that wakes late), as far as
// MaxQueueMs. It steps back down at an open after a long clean stretch. A
// stop drops the queue whatever its depth.
constexpr int InitialQueueMs = 60;
constexpr int MaxQueueMs = 240;
constexpr auto CleanStretch = std::chrono::seconds(60);
// A mix step for outputs without a clock of their own.
constexpr int PacedStepMs = 10;

class DeviceImpl : public AudioDevice {
 public:
  DeviceImpl(SinkTarget target, std::string displayName, int rate)
      : target_(std::move(target)), displayName_(std::move(displayName)), rate_(rate) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DeviceImpl() override {
    {
      std::lock_guard<std::mutex> g(wakeLock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> g(openLock_);
    if (sink_) sink_->Close();
  }

  void Attach(const std::shared_ptr<PcmRing>& ring) override {
    auto src = std::make_unique<MixSource>(ring, rate_);
    ring->SetListener([this] { Poke(); });
    {
      std::lock_guard<std::mutex> g(sourcesLock_);
      sources_.push_back(std::move(src));
      sourceCount_ = int(sources_.size());
    }
    Poke();
  }

  // The device thread holds sourcesLock_ for the whole of a mix, so once we
  // hold it the source is out of its hands.
  void Detach(const std::shared_ptr<PcmRing>& ring) override {
    std::unique_ptr<MixSource> gone;
    {
      std::lock_guard<std::mutex> g(sourcesLock_);
      auto it = std::find_if(sources_.begin(), sources_.end(),
                             [&](const auto& s) { return s->Ring() == ring; });
      if (it == sources_.end()) return;
      ring->SetListener(nullptr);
      gone = std::move(*it);
      sources_.erase(it);
      sourceCount_ = int(sources_.size());
    }
    // A source that ended by itself keeps its last queued ms; only a cut one
    // (stop, free before the end) is silenced at once.
    if (!ring->PlayedOut()) dropRequested_ = true;
    Poke();
  }

  int Rate() const override { return rate_; }
  const std::string& PcmName() const override { return target_.pcmName; }
  bool Healthy() const override { return !unusable_; }

  void Poke() {
    {
      std::lock_guard<std::mutex> g(wakeLock_);
      poked_ = true;
    }
    wake_.notify_all();
  }

  // The caller's check that the output opens. An open output passes; an
  // unusable one that opens now is retried by the device thread at once.
  bool Probe(int* error) {
    {
      std::lock_guard<std::mutex> g(openLock_);
      if (sink_) return true;
      auto sink = MakeAudioSink(AudioEngine::Instance().SinkSpec(), target_);
      if (!sink->Open(rate_, queueMs_, error)) {
        SetUsable(false, *error);
        return false;
      }
      sink->Close();
      SetUsable(true, 0);
    }
    retryNow_ = true;
    Poke();
    return true;
  }

 private:
  // Sleeps until `until`, a poke or the end; Clock::time_point::max() waits
  // for a poke alone (an idle device costs nothing).
  void WaitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lk(wakeLock_);
    const auto woken = [&] { return stop_ || poked_; };
    if (until == Clock::time_point::max())
      wake_.wait(lk, woken);
    else
      wake_.wait_until(lk, until, woken);
    poked_ = false;
  }

  // Under openLock_.
  void SetUsable(bool usable, int error) {
    if (unusable_ == !usable) return;
    unusable_ = !usable;
    AudioEngine::Instance().ReportDeviceState({displayName_, target_.pcmName, usable, error});
  }

  // With something to play, the device counts as usable again only once it
  // has taken audio: one that opens and then fails every write must not be
  // reported back and lost again at each retry.
  bool OpenSink(bool toPlay) {
    std::lock_guard<std::mutex> g(openLock_);
    AudioEngine& engine = AudioEngine::Instance();
    sinkGeneration_ = engine.SinkGeneration();
    if (queueMs_ > InitialQueueMs && Clock::now() - lastUnderrun_ > CleanStretch)
      queueMs_ = std::max(InitialQueueMs, queueMs_ / 2);
    auto sink = MakeAudioSink(engine.SinkSpec(), target_);
    int error = BASS_ERROR_UNKNOWN;
    primed_ = false;
    if (!sink->Open(rate_, queueMs_, &error)) {
      SetUsable(false, error);
      return false;
    }
    sink_ = std::move(sink);
    if (toPlay)
      confirmPending_ = true;
    else
      SetUsable(true, 0);
    return true;
  }

  void ConfirmUsable() {
    if (!confirmPending_) return;
    confirmPending_ = false;
    std::lock_guard<std::mutex> g(openLock_);
    SetUsable(true, 0);
  }

  void CloseSink(bool lost, int error) {
    confirmPending_ = false;
    std::lock_guard<std::mutex> g(openLock_);
    if (sink_) sink_->Close();
    sink_.reset();
    if (lost) SetUsable(false, error);
  }

  // Mixes one step; returns the most frames any source delivered.
  int Mix(int frames) {
    mix_.assign(size_t(frames) * 2, 0.0f);
    int most = 0;
    std::lock_guard<std::mutex> g(sourcesLock_);
    for (auto& s : sources_) most = std::max(most, s->MixInto(mix_.data(), frames));
    return most;
  }

  // True when the sink is to be reopened with a deeper queue: it granted
  // about what was asked, so asking more helps (one that grants a fixed
  // queue, or already more, is left as it is).
  bool Underrun(long capacity) {
    primed_ = false;
    lastUnderrun_ = Clock::now();
    const int grantedMs = int(capacity * 1000 / rate_);
    const bool honoured = grantedMs >= queueMs_ * 3 / 4;
    queueMs_ = std::min(MaxQueueMs, queueMs_ * 2);
    return honoured && grantedMs < queueMs_ * 3 / 4;
  }

  void Run() {
    // The device queue is short: on a busy machine this thread must get to it
    // before it runs dry. It only mixes what the streams have decoded and
    // waits on the device, so a real-time priority costs others little.
    SetCurrentThreadName("audio");
    SetCurrentThreadPriority(ThreadPriority::TimeCritical);
    AudioEngine& engine = AudioEngine::Instance();
    auto lastSource = Clock::now();
    auto next = lastSource;
    auto retryAt = lastSource;
    bool lost = false;  // wants the output but cannot have it
    while (!stop_) {
      const auto now = Clock::now();
      const bool haveSources = sourceCount_ > 0;
      if (haveSources) lastSource = now;
      if (retryNow_.exchange(false)) retryAt = now;
      if (dropRequested_.exchange(false) && sink_) {
        sink_->Drop();
        primed_ = false;
      }
      if (sink_ && sinkGeneration_ != engine.SinkGeneration()) {  // tests: another sink
        CloseSink(false, 0);
        retryAt = now;
      }

      if (!sink_ && (haveSources || lost) && now >= retryAt) {
        lost = !OpenSink(haveSources);
        retryAt = now + milliseconds(engine.RetryMs());
        next = now;
      }
      if (!haveSources) {
        if (sink_) {
          const auto closeAt = lastSource + milliseconds(engine.IdleCloseMs());
          if (now >= closeAt) {
            CloseSink(false, 0);
            continue;
          }
          WaitUntil(closeAt);  // nothing is written while nothing plays
        } else {
          WaitUntil(lost ? retryAt : Clock::time_point::max());
        }
        continue;
      }

      const bool clocked = sink_ && sink_->HasOwnClock();
      const bool unpaced = sink_ && !sink_->Paced();
      int frames = rate_ * PacedStepMs / 1000;
      if (clocked) {
        const long capacity = sink_->QueueCapacity();
        const long queued = sink_->QueuedFrames();
        // While a source plays the queue is never left to run dry, so finding
        // it (all but) empty means the device got ahead of us, or nearly.
        if (primed_ && queued * 32 <= capacity && Underrun(capacity)) {
          CloseSink(false, 0);  // next to nothing is left to lose; reopen deeper
          retryAt = now;
          continue;
        }
        frames = int(std::clamp(capacity / 4, 64L, long(frames)));
        const long room = capacity - queued;
        if (room < frames) {
          WaitUntil(now + milliseconds(1 + (frames - room) * 1000 / rate_));
          continue;
        }
      } else if (!unpaced) {
        // Real time by the system clock, for outputs that take data at once
        // and for an unusable device (its sources play on into nothing).
        if (now < next) {
          WaitUntil(next);
          continue;
        }
        next += milliseconds(PacedStepMs);
        if (now - next > std::chrono::seconds(1)) next = now;
      }

      const int produced = Mix(frames);
      if (unpaced && produced == 0) {
        WaitUntil(now + milliseconds(PacedStepMs));
        continue;
      }
      if (!sink_) continue;
      const int count = unpaced ? produced : frames;
      pcm_.resize(size_t(count) * 2);
      ClipToS16(mix_.data(), pcm_.data(), pcm_.size());
      if (!sink_->Write(pcm_.data(), count, stop_)) {
        CloseSink(true, BASS_ERROR_DRIVER);
        lost = true;
        retryAt = now + milliseconds(engine.RetryMs());
        next = Clock::now();
      } else {
        primed_ = clocked;
        ConfirmUsable();
      }
    }
  }

  const SinkTarget target_;
  const std::string displayName_;
  const int rate_;

  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};  // set under wakeLock_, so that a waiter cannot miss it
  bool poked_ = false;  // under wakeLock_
  std::atomic<bool> dropRequested_{false};
  std::atomic<bool> retryNow_{false};

  std::mutex sourcesLock_;
  std::vector<std::unique_ptr<MixSource>> sources_;
  std::atomic<int> sourceCount_{0};

  std::mutex openLock_;              // every open and close of this device's output
  std::unique_ptr<AudioSink> sink_;  // set under openLock_; written by the device thread
  std::atomic<bool> unusable_{false};
  int sinkGeneration_ = 0;       // device thread
  bool confirmPending_ = false;  // device thread: opened, not yet written
  std::atomic<int> queueMs_{InitialQueueMs};  // asked of the sink at open; Probe reads it too
  Clock::time_point lastUnderrun_{};
  bool primed_ = false;  // a clocked sink has been written since open or drop

  std::vector<float> mix_;
  std::vector<int16_t> pcm_;
  std::thread thread_;
};

}  // namespace

struct AudioEngine::State {
  // At process exit nobody is told any more (the log may be gone), and the
  // devices go first: their threads may still read everything else here.
  ~State() {
    {
      std::lock_guard<std::mutex> g(listenerLock);
      listener = nullptr;
    }
    devices.clear();
  }
  std::mutex lock;
  std::string sinkOverride;
  std::mutex listenerLock;
  std::function<void(const DeviceStateChange&)> listener;
  std::map<std::string, std::shared_ptr<DeviceImpl>> devices;
};

AudioEngine::State& AudioEngine::state() const {
  static State s;
  return s;
}

AudioEngine& AudioEngine::Instance() {
  static AudioEngine engine;
  engine.state();  // built before any device that might outlive first use
  return engine;
}

void AudioEngine::SetBufferMs(int ms) { bufferMs_ = std::clamp(ms, 10, 5000); }
void AudioEngine::SetUpdatePeriodMs(int ms) { updatePeriodMs_ = std::clamp(ms, 5, 100); }
void AudioEngine::SetStreamBufferMs(int ms) { streamBufferMs_ = std::clamp(ms, 100, 5000); }

void AudioEngine::SetDeviceStateListener(std::function<void(const DeviceStateChange&)> listener) {
  std::lock_guard<std::mutex> g(state().listenerLock);
  state().listener = std::move(listener);
}

void AudioEngine::ReportDeviceState(const DeviceStateChange& change) {
  std::lock_guard<std::mutex> g(state().listenerLock);
  if (state().listener) state().listener(change);
}

void AudioEngine::SetSinkForTests(const std::string& sinkSpec) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    state().sinkOverride = sinkSpec;
  }
  ReopenDevicesForTests();
}

void AudioEngine::ReopenDevicesForTests() {
  ++sinkGeneration_;
  std::lock_guard<std::mutex> g(state().lock);
  for (auto& [name, dev] : state().devices) dev->Poke();
}

void AudioEngine::SetDeviceTimingForTests(int idleCloseMs, int retryMs) {
  idleCloseMs_ = idleCloseMs > 0 ? idleCloseMs : 5000;
  retryMs_ = retryMs > 0 ? retryMs : 3000;
}

std::string AudioEngine::SinkSpec() const {
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (!state().sinkOverride.empty()) return state().sinkOverride;
  }
  const char* env = std::getenv("ORDWYN_AUDIO_SINK");
  return env ? env : "alsa";
}

std::shared_ptr<AudioDevice> AudioEngine::OpenDevice(int deviceNumber, int rate, int* error) {
  SinkTarget target;
  target.pcmName = "default";
  std::string name = "Default";
  if (deviceNumber >= 1) {
    const auto list = EnumerateAudioDevices();
    if (size_t(deviceNumber) >= list.size()) {
      *error = BASS_ERROR_DEVICE;
      return nullptr;
    }
    target.position = deviceNumber;
    target.pcmName = list[size_t(deviceNumber)].pcmName;
    name = list[size_t(deviceNumber)].name;
  } else if (deviceNumber < -1) {
    *error = BASS_ERROR_DEVICE;
    return nullptr;
  }
  std::shared_ptr<DeviceImpl> dev;
  {
    std::lock_guard<std::mutex> g(state().lock);
    auto& slot = state().devices[target.pcmName];
    if (!slot) slot = std::make_shared<DeviceImpl>(target, name, rate);
    dev = slot;
  }
  if (!dev->Probe(error)) return nullptr;
  return dev;
}
