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

namespace {

using Clock = std::chrono::steady_clock;

class TDeviceImpl : public TAudioDevice {
 public:
  TDeviceImpl(std::unique_ptr<TAudioSink> sink, std::string pcmName, int rate)
      : sink_(std::move(sink)), pcmName_(std::move(pcmName)), rate_(rate) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TDeviceImpl() override {
    {
      std::lock_guard<std::mutex> g(wakeLock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    sink_->Close();
  }

  void Attach(const std::shared_ptr<TPcmRing>& ring) override {
    auto src = std::make_unique<TMixSource>(ring, rate_);
    ring->SetListener([this] { Wake(); });
    std::lock_guard<std::mutex> g(sourcesLock_);
    sources_.push_back(std::move(src));
    Wake();
  }

  // The device thread holds sourcesLock_ for the whole of a mix, so once we
  // hold it the source is out of its hands.
  void Detach(const std::shared_ptr<TPcmRing>& ring) override {
    std::unique_ptr<TMixSource> gone;
    std::lock_guard<std::mutex> g(sourcesLock_);
    auto it = std::find_if(sources_.begin(), sources_.end(),
                           [&](const auto& s) { return s->Ring() == ring; });
    if (it != sources_.end()) {
      ring->SetListener(nullptr);
      gone = std::move(*it);
      sources_.erase(it);
    }
  }

  int Rate() const override { return rate_; }
  const std::string& PcmName() const override { return pcmName_; }
  bool Healthy() const override { return !lost_; }

 private:
  // Sleeps until `until` unless the device is being closed.
  void WaitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lk(wakeLock_);
    wake_.wait_until(lk, until, [&] { return stop_.load(); });
  }

  // A source has new audio (or was attached).
  void Wake() {
    {
      std::lock_guard<std::mutex> g(wakeLock_);
      fresh_ = true;
    }
    wake_.notify_all();
  }

  // Unpaced and idle: sleeps until a source has audio, at most `ms`.
  void WaitForAudio(int ms) {
    std::unique_lock<std::mutex> lk(wakeLock_);
    wake_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load() || fresh_; });
    fresh_ = false;
  }

  // Mixes one period; returns the most frames any source delivered.
  int Mix(int frames) {
    mix_.assign(size_t(frames) * 2, 0.0f);
    int most = 0;
    std::lock_guard<std::mutex> g(sourcesLock_);
    for (auto& s : sources_) most = std::max(most, s->MixInto(mix_.data(), frames));
    return most;
  }

  void ToS16(int frames) {
    pcm_.resize(size_t(frames) * 2);
    ClipToS16(mix_.data(), pcm_.data(), pcm_.size());
  }

  void Run() {
    TAudioEngine& engine = TAudioEngine::Instance();
    auto next = Clock::now();
    auto retryAt = next;
    while (!stop_) {
      const int periodMs = engine.UpdatePeriodMs();
      const int frames = std::max(1, rate_ * periodMs / 1000);
      const int produced = Mix(frames);
      const bool unpaced = !sink_->Paced() && !lost_;
      if (unpaced && produced == 0) {
        WaitForAudio(periodMs);
        continue;
      }
      const auto now = Clock::now();
      if (!lost_) {
        const int count = unpaced ? produced : frames;
        ToS16(count);
        if (!sink_->Write(pcm_.data(), count, stop_)) {
          // Lost: the sources play on into nothing, in real time, so that
          // streams still end and nobody waits on a dead device.
          sink_->Close();
          lost_ = true;
          retryAt = now + std::chrono::seconds(3);
          // The clock starts now: an unpaced sink left `next` wherever it last idled.
          next = now;
        }
      } else if (now >= retryAt) {
        int error = 0;
        if (sink_->Open(rate_, engine.BufferMs(), &error)) {
          lost_ = false;
        } else {
          retryAt = now + std::chrono::seconds(3);
        }
      }
      if (unpaced) continue;
      long queued = lost_ ? 0 : sink_->Queued();
      if (queued > 0) {
        // The device plays by its own clock: keep about one buffer queued.
        const long target = long(rate_) * std::max(engine.BufferMs(), 2 * periodMs) / 1000;
        while (queued > target && !stop_) {
          const long ms = std::clamp((queued - target) * 1000 / rate_, 1L, 50L);
          WaitUntil(Clock::now() + std::chrono::milliseconds(ms));
          queued = sink_->Queued();
        }
        next = Clock::now();
      } else {
        // The sink takes everything at once: pace by the clock.
        next += std::chrono::milliseconds(periodMs);
        if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
        WaitUntil(next);
      }
    }
  }

  std::unique_ptr<TAudioSink> sink_;
  const std::string pcmName_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool fresh_ = false;  // under wakeLock_
  std::mutex sourcesLock_;
  std::vector<std::unique_ptr<TMixSource>> sources_;
  std::vector<float> mix_;
  std::vector<int16_t> pcm_;
  std::thread thread_;
};

}  // namespace

struct TAudioEngine::State {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<TAudioDevice>> devices;
  std::string sinkOverride;
};

TAudioEngine::State& TAudioEngine::state() const {
  static State s;
  return s;
}

TAudioEngine& TAudioEngine::Instance() {
  static TAudioEngine engine;
  engine.state();  // built before any device that might outlive first use
  return engine;
}

void TAudioEngine::SetBufferMs(int ms) { bufferMs_ = std::clamp(ms, 10, 5000); }
void TAudioEngine::SetUpdatePeriodMs(int ms) { updatePeriodMs_ = std::clamp(ms, 5, 100); }
void TAudioEngine::SetStreamBufferMs(int ms) { streamBufferMs_ = std::clamp(ms, 100, 5000); }

void TAudioEngine::SetSinkForTests(const std::string& sinkSpec) {
  std::lock_guard<std::mutex> g(state().lock);
  state().sinkOverride = sinkSpec;
}

std::string TAudioEngine::SinkSpec() const {
  if (!state().sinkOverride.empty()) return state().sinkOverride;
  const char* env = std::getenv("ORDWYN_AUDIO_SINK");
  return env ? env : "alsa";
}

std::shared_ptr<TAudioDevice> TAudioEngine::OpenDevice(int deviceNumber, int rate, int* error) {
  TSinkTarget target;
  target.pcmName = "default";
  if (deviceNumber >= 1) {
    const auto list = EnumerateAudioDevices();
    if (size_t(deviceNumber) >= list.size()) {
      *error = BASS_ERROR_DEVICE;
      return nullptr;
    }
    target.position = deviceNumber;
    target.pcmName = list[size_t(deviceNumber)].pcmName;
  } else if (deviceNumber < -1) {
    *error = BASS_ERROR_DEVICE;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(state().lock);
  if (auto dev = state().devices[target.pcmName].lock()) return dev;
  auto sink = MakeAudioSink(SinkSpec(), target);
  if (!sink->Open(rate, BufferMs(), error)) return nullptr;
  auto dev = std::make_shared<TDeviceImpl>(std::move(sink), target.pcmName, rate);
  state().devices[target.pcmName] = dev;
  return dev;
}
