#include "platform/audio/AudioEngine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/MixMath.h"
#include "platform/audio/MixSource.h"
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
// A live source that keeps only a short lead (speech keeps about 30 ms) is
// taken in steps of what it holds while the device still has this much to
// play; below it the device is fed, with silence where the source has nothing.
constexpr int LowWaterMs = 20;
// A device that starts on such a source gets this much silence ahead of it: a
// sound server starts playing on the first few ms and would run dry before
// the source's next ones.
constexpr int StartCushionMs = 30;
// A source whose ring has been empty this long is stalled (a stream that
// lost its sender): the others no longer wait for it.
constexpr auto StalledAfter = milliseconds(100);
// No output still holds what was mixed this long ago: our queue is at most
// MaxQueueMs, and a sound server plays it out within tens of ms more.
constexpr auto HeldByOutputAtMost = milliseconds(1000);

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
    Attached src{std::make_unique<MixSource>(ring, rate_), Clock::now(), {}};
    // A device on its own clock mixes on that clock whether a source has
    // audio or not: a wake per decoded chunk would only find the queue full,
    // unless the device waits for a source that is short of audio.
    ring->SetListener([this] {
      if (!clocked_ || hungry_) Poke();
    });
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
                             [&](const auto& s) { return s.mix->Ring() == ring; });
      if (it == sources_.end()) return;
      ring->SetListener(nullptr);
      // A source that ended by itself keeps its last queued ms; only a cut one
      // (stop, free before the end) is silenced at once. The drop takes the
      // others' queued audio with it, so a source that has sent nothing for
      // longer than the output holds (speech going after its quiet) has
      // nothing to silence and is let go without one.
      if (!ring->PlayedOut() && Clock::now() - it->lastDelivered < HeldByOutputAtMost)
        dropRequested_ = true;
      gone = std::move(it->mix);
      sources_.erase(it);
      sourceCount_ = int(sources_.size());
    }
    Poke();
  }

  void Poke() {
    {
      std::lock_guard<std::mutex> g(wakeLock_);
      poked_ = true;
    }
    wake_.notify_all();
  }

  // The caller's check that the output opens. An open output passes; an
  // unusable one that opens now is retried by the device thread at once.
  AudioError Probe() {
    {
      std::lock_guard<std::mutex> g(openLock_);
      if (sink_) return AudioError::None;
      auto sink = MakeAudioSink(AudioEngine::Instance().SinkSpec(), target_);
      if (const AudioError error = sink->Open(rate_, queueMs_); error != AudioError::None) {
        SetUsable(false, error);
        return error;
      }
      sink->Close();
      SetUsable(true, AudioError::None);
    }
    retryNow_ = true;
    Poke();
    return AudioError::None;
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
  void SetUsable(bool usable, AudioError error) {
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
    primed_ = false;
    if (const AudioError error = sink->Open(rate_, queueMs_); error != AudioError::None) {
      SetUsable(false, error);
      return false;
    }
    sink_ = std::move(sink);
    clocked_ = sink_->HasOwnClock();
    if (toPlay)
      confirmPending_ = true;
    else
      SetUsable(true, AudioError::None);
    return true;
  }

  void ConfirmUsable() {
    if (!confirmPending_) return;
    confirmPending_ = false;
    std::lock_guard<std::mutex> g(openLock_);
    SetUsable(true, AudioError::None);
  }

  void CloseSink() {
    confirmPending_ = false;
    clocked_ = false;
    std::lock_guard<std::mutex> g(openLock_);
    if (sink_) sink_->Close();
    sink_.reset();
  }

  // The output stopped taking audio: closed, and told once.
  void LoseSink(AudioError error) {
    confirmPending_ = false;
    clocked_ = false;
    std::lock_guard<std::mutex> g(openLock_);
    if (sink_) sink_->Close();
    sink_.reset();
    SetUsable(false, error);
  }

  // Mixes one step at `now` (noted for each source that delivered); returns
  // the most frames any source delivered.
  int Mix(Clock::time_point now, int frames) {
    mix_.assign(size_t(frames) * 2, 0.0f);
    int most = 0;
    std::lock_guard<std::mutex> g(sourcesLock_);
    for (auto& s : sources_) {
      const int delivered = s.mix->MixInto(mix_.data(), frames);
      if (delivered > 0) s.lastDelivered = now;
      most = std::max(most, delivered);
    }
    return most;
  }

  // The fewest frames (at the device rate) that a source still fed can give;
  // LONG_MAX when none is short of anything. A source whose stream has ended
  // plays out what it has, and a stalled one is not waited for.
  long ThinnestSource(Clock::time_point now) {
    long thinnest = LONG_MAX;
    std::lock_guard<std::mutex> g(sourcesLock_);
    for (auto& s : sources_) {
      if (s.mix->Ring()->Ended()) continue;
      const long held = s.mix->FramesAhead();
      if (held > 0)
        s.lastHeld = now;
      else if (now - s.lastHeld > StalledAfter)
        continue;
      thinnest = std::min(thinnest, held);
    }
    return thinnest;
  }

  // How many frames a step may take from the sources when `want` is due:
  // `want` unless a source holds less. Such a source (speech that keeps a
  // short lead) is taken as far as it goes, since the rest of the step
  // would be silence in the middle of what it says; it is padded only when
  // the device would otherwise run dry. 0: wait for it (`until` says how
  // long at most). `held`: what the device holds and has still to play.
  long StepForThinSources(Clock::time_point now, long want, long held, long& thinnest,
                          Clock::time_point& until) {
    thinnest = ThinnestSource(now);
    if (thinnest >= want) return want;
    if (!primed_ && thinnest > 0) cushion_ = long(rate_) * StartCushionMs / 1000;
    const long minStep = long(rate_) * PacedStepMs / 1000;
    if (thinnest >= minStep) return thinnest;
    // Less than a step: taken when the device is about to need it (or has
    // not started), padded only when the source has nothing at all.
    const long lowWater = long(rate_) * LowWaterMs / 1000;
    const bool needed = !primed_ || held <= lowWater;
    if (needed && thinnest > 0) return thinnest;
    if (needed && primed_) return std::min(want, minStep);
    hungry_ = true;
    until = now + milliseconds(primed_ ? 1 + (held - lowWater) * 1000 / rate_ : PacedStepMs);
    return 0;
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
    lastSource_ = next_ = retryAt_ = Clock::now();
    while (!stop_) Step(Clock::now());
  }

  // One pass of the device thread: what others asked for, the output opened
  // or released, then either a wait or one mix step.
  void Step(Clock::time_point now) {
    const bool haveSources = sourceCount_ > 0;
    if (haveSources) lastSource_ = now;
    // While something plays, waits of a millisecond or two pace the mix;
    // Windows would round them up to its clock tick unless asked not to.
    if (haveSources && !fineWaits_)
      fineWaits_.emplace();
    else if (!haveSources && fineWaits_)
      fineWaits_.reset();
    TakeRequests(now);
    if (!sink_ && (haveSources || lost_) && now >= retryAt_) {
      lost_ = !OpenSink(haveSources);
      retryAt_ = now + milliseconds(AudioEngine::Instance().RetryMs());
      next_ = now;
    }
    if (!haveSources) {
      // What was queued plays out: the next source starts the device
      // afresh, and the queue it finds empty is no underrun.
      primed_ = false;
      WaitIdle(now);
      return;
    }
    int frames = 0;
    if (ReadyToMix(now, frames)) MixAndWrite(now, frames);
  }

  void TakeRequests(Clock::time_point now) {
    if (retryNow_.exchange(false)) retryAt_ = now;
    if (dropRequested_.exchange(false) && sink_) {
      sink_->Drop();
      primed_ = false;
    }
    // Tests: another sink.
    if (sink_ && sinkGeneration_ != AudioEngine::Instance().SinkGeneration()) {
      CloseSink();
      retryAt_ = now;
    }
  }

  // Nothing is written while nothing plays; the output is released after a
  // while, and a lost device is retried.
  void WaitIdle(Clock::time_point now) {
    if (!sink_) {
      WaitUntil(lost_ ? retryAt_ : Clock::time_point::max());
      return;
    }
    const auto closeAt = lastSource_ + milliseconds(AudioEngine::Instance().IdleCloseMs());
    if (now >= closeAt)
      CloseSink();
    else
      WaitUntil(closeAt);
  }

  // Whether a mix step of `frames` is due now; false after waiting instead
  // (or after closing an output that ran dry, to reopen it deeper).
  bool ReadyToMix(Clock::time_point now, int& frames) {
    frames = rate_ * PacedStepMs / 1000;
    if (sink_ && sink_->HasOwnClock()) {
      const long capacity = sink_->QueueCapacity();
      const long queued = sink_->QueuedFrames();
      // While a source plays the queue is never left to run dry, so finding
      // it (all but) empty means the device got ahead of us, or nearly. A
      // sound server takes audio from its client queue ahead of playing it:
      // what it still holds counts too.
      if (primed_ && queued * 32 <= capacity && sink_->PendingFrames() * 32 <= capacity &&
          Underrun(capacity)) {
        CloseSink();  // next to nothing is left to lose; reopen deeper
        retryAt_ = now;
        return false;
      }
      const long room = capacity - queued;
      hungry_ = false;
      // Half the queue at a time: one wake of this thread (and of a sound
      // server's client thread) per half queue instead of per 10 ms, while
      // a source attached now still waits no longer than the queue's depth.
      const bool halves = sink_->RefillsByHalves();
      const long step =
          halves ? std::max(capacity / 2, 64L) : std::clamp(capacity / 4, 64L, long(frames));
      Clock::time_point until{};
      long thinnest = 0;
      // A sound server that has not started on what it was given yet (at
      // first, or again after it played out) says nothing is pending, though
      // it holds all of it: taken for one about to run dry, it would be fed
      // silence in the middle of the first words. What is queued counts then.
      const long pending = sink_->PendingFrames();
      const long held = pending > 0 ? pending : queued;
      const long want = StepForThinSources(now, step, held, thinnest, until);
      if (want == 0) {
        WaitUntil(until);
        return false;
      }
      // A sound server frees its queue in steps of its own: room close to a
      // half is filled now rather than after one more short wait.
      if (room >= (halves ? want * 3 / 4 : want)) {
        frames = int(std::min(room, halves && want == step ? thinnest : want));
        return true;
      }
      WaitUntil(now + milliseconds(1 + (want - room) * 1000 / rate_));
      return false;
    }
    if (sink_ && !sink_->Paced()) return true;
    // Real time by the system clock, for outputs that take data at once and
    // for an unusable device (its sources play on into nothing).
    if (now < next_) {
      WaitUntil(next_);
      return false;
    }
    next_ += milliseconds(PacedStepMs);
    if (now - next_ > std::chrono::seconds(1)) next_ = now;
    return true;
  }

  void MixAndWrite(Clock::time_point now, int frames) {
    const bool clocked = sink_ && sink_->HasOwnClock();
    const bool unpaced = sink_ && !sink_->Paced();
    const int produced = Mix(now, frames);
    if (unpaced && produced == 0) {
      WaitUntil(now + milliseconds(PacedStepMs));
      return;
    }
    if (!sink_) return;
    const int count = unpaced ? produced : frames;
    const size_t ahead = clocked ? size_t(cushion_) * 2 : 0;
    cushion_ = 0;
    pcm_.assign(ahead + size_t(count) * 2, 0);
    ClipToS16(mix_.data(), pcm_.data() + ahead, size_t(count) * 2);
    if (!sink_->Write(pcm_.data(), int(pcm_.size() / 2), stop_)) {
      LoseSink(AudioError::Driver);
      lost_ = true;
      retryAt_ = now + milliseconds(AudioEngine::Instance().RetryMs());
      next_ = Clock::now();
    } else {
      primed_ = clocked;
      ConfirmUsable();
    }
  }

  const SinkTarget target_;
  const std::string displayName_;
  const int rate_;

  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};  // set under wakeLock_, so that a waiter cannot miss it
  bool poked_ = false;             // under wakeLock_
  std::atomic<bool> dropRequested_{false};
  std::atomic<bool> retryNow_{false};

  struct Attached {
    std::unique_ptr<MixSource> mix;
    Clock::time_point lastHeld;  // device thread: when its ring last held audio
    // When a mix last took audio from it (the epoch: never); written by the device
    // thread in Mix, read by Detach, both under sourcesLock_.
    Clock::time_point lastDelivered;
  };
  std::mutex sourcesLock_;
  std::vector<Attached> sources_;
  std::atomic<int> sourceCount_{0};

  std::mutex openLock_;                       // every open and close of this device's output
  std::unique_ptr<AudioSink> sink_;           // set under openLock_; written by the device thread
  bool unusable_ = false;                     // under openLock_
  int sinkGeneration_ = 0;                    // device thread
  bool confirmPending_ = false;               // device thread: opened, not yet written
  std::atomic<int> queueMs_{InitialQueueMs};  // asked of the sink at open; Probe reads it too
  Clock::time_point lastUnderrun_{};
  bool primed_ = false;  // a clocked sink has been written since open or drop
  long cushion_ = 0;     // frames of silence the next write puts first
  std::optional<HighResolutionWaits> fineWaits_;  // held while sources play
  // The open sink plays by its own clock; read by the rings' listeners.
  std::atomic<bool> clocked_{false};
  // The device thread waits for a source short of audio: its pushes wake it.
  std::atomic<bool> hungry_{false};
  // The device thread's own.
  Clock::time_point lastSource_{};  // when a source was last attached
  Clock::time_point next_{};        // the next mix step by the system clock
  Clock::time_point retryAt_{};     // the next open of a closed or lost output
  bool lost_ = false;               // wants the output but cannot have it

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

void AudioEngine::SetBufferLength(std::chrono::milliseconds length) {
  bufferMs_ = int(std::clamp<int64_t>(length.count(), 10, 5000));
}
void AudioEngine::SetUpdatePeriod(std::chrono::milliseconds period) {
  updatePeriodMs_ = int(std::clamp<int64_t>(period.count(), 5, 100));
}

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
  return env ? env : "system";
}

std::shared_ptr<AudioDevice> AudioEngine::OpenDevice(int deviceNumber, int rate,
                                                     AudioError& error) {
  SinkTarget target;
  const AudioDeviceInfo byDefault = DefaultAudioDevice();
  target.pcmName = byDefault.pcmName;
  std::string name = byDefault.name;
  if (deviceNumber >= 1) {
    const auto list = EnumerateAudioDevices();
    if (size_t(deviceNumber) >= list.size()) {
      error = AudioError::UnknownDevice;
      return nullptr;
    }
    target.position = deviceNumber;
    target.pcmName = list[size_t(deviceNumber)].pcmName;
    name = list[size_t(deviceNumber)].name;
  } else if (deviceNumber < -1) {
    error = AudioError::UnknownDevice;
    return nullptr;
  }
  std::shared_ptr<DeviceImpl> dev;
  {
    std::lock_guard<std::mutex> g(state().lock);
    auto& slot = state().devices[target.pcmName];
    if (!slot) slot = std::make_shared<DeviceImpl>(target, name, rate);
    dev = slot;
  }
  error = dev->Probe();
  if (error != AudioError::None) return nullptr;
  return dev;
}
