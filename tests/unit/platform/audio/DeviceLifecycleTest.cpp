// The device lifecycle of the engine: opened while something plays, released
// when idle, told once each way when it becomes unusable and usable again,
// the device queue dropped at a stop, real-time play on a device with a clock.
#include <sched.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/RtpPlayback.h"
#include "platform/thread/Thread.h"
#include "tests/support/ThreadProbe.h"
#include "tests/unit/platform/audio/AudioTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class DeviceLifecycleTest : public AudioSinkTest {
 protected:
  void SetUp() override {
    AudioSinkTest::SetUp();
    AudioEngine::Instance().SetDeviceTimingForTests(400, 200);
    AudioEngine::Instance().SetDeviceStateListener([this](const DeviceStateChange& c) {
      std::lock_guard<std::mutex> g(lock_);
      changes_.push_back(c);
    });
  }
  void TearDown() override {
    AudioSinkTest::TearDown();
    AudioEngine::Instance().SetDeviceStateListener(nullptr);
    AudioEngine::Instance().SetDeviceTimingForTests(0, 0);
    SetMemorySinkClock("default", 0);
    SetMemorySinkFailing("default", false);
  }
  std::vector<DeviceStateChange> Changes() {
    std::lock_guard<std::mutex> g(lock_);
    return changes_;
  }
  // A stream of a tone, playing.
  std::unique_ptr<LiveStream> Play(MemoryFeed& feed, const ToneSpec& tone) {
    const std::string path = dir_.file("tone" + std::to_string(++files_) + ".mp3");
    WriteSineMp3(path, tone);
    feed.data = ReadBinaryFile(path);
    auto s = MakeStream(feed);
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_EQ(s->Play(), AudioError::None);
    }
    return s;
  }
  static double RecordedSeconds(const std::vector<int16_t>& s) {
    return double(s.size()) / 2 / 44100;
  }

  std::mutex lock_;
  std::vector<DeviceStateChange> changes_;
  int files_ = 0;
};

TEST_F(DeviceLifecycleTest, OutputIsOpenOnlyWhileSomethingPlaysAndReleasedWhenIdle) {
  ASSERT_TRUE(WaitUntil([] { return !MemorySinkStatsOf().open; }, 2s));  // nothing left from before
  const int before = MemorySinkStatsOf().opens;
  ASSERT_TRUE(OpenOutput());
  // Opening checked the device and let it go again.
  EXPECT_EQ(MemorySinkStatsOf().opens, before + 1);
  EXPECT_FALSE(MemorySinkStatsOf().open);

  MemoryFeed feed;
  auto s = Play(feed, {800, 0.5, 44100, 1});
  ASSERT_TRUE(WaitUntil([] { return MemorySinkStatsOf().open; }, 2s));
  ASSERT_TRUE(WaitStopped(*s, 5s));
  s.reset();
  const auto freed = Clock::now();
  ASSERT_TRUE(WaitUntil([] { return !MemorySinkStatsOf().open; }, 3s));
  EXPECT_GE(Seconds(Clock::now() - freed), 0.3);  // kept a moment for the next burst
  const int opens = MemorySinkStatsOf().opens;
  EXPECT_NEAR(DominantFrequency(MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2)), 44100),
              800, 5);

  // Idle: nothing is opened or written; only a wait shows that.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(MemorySinkStatsOf().opens, opens);
  EXPECT_TRUE(TakeMemorySinkAudio().empty());

  // The next source opens it again.
  MemoryFeed again;
  auto s2 = Play(again, {600, 0.3, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s2, 5s));
  s2.reset();
  EXPECT_EQ(MemorySinkStatsOf().opens, opens + 1);
  EXPECT_NEAR(DominantFrequency(MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2)), 44100),
              600, 5);
  EXPECT_FALSE(MemorySinkStatsOf().overlapping);
}

TEST_F(DeviceLifecycleTest, UnusableAtInitIsToldOnceAndPlaysOnceItOpens) {
  SetMemorySinkFailing("default", true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(OpenOutput());
    EXPECT_EQ(lastError_, AudioError::Driver);
  }
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].usable);
  EXPECT_EQ(changes[0].error, AudioError::Driver);
  EXPECT_EQ(changes[0].deviceName, DefaultAudioDevice().name);
  EXPECT_EQ(changes[0].pcmName, "default");

  SetMemorySinkFailing("default", false);
  ASSERT_TRUE(OpenOutput());
  changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].usable);

  MemoryFeed feed;
  auto s = Play(feed, {700, 0.4, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s, 5s));
  EXPECT_NEAR(DominantFrequency(MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2)), 44100),
              700, 5);
  EXPECT_EQ(Changes().size(), 2u);
}

TEST_F(DeviceLifecycleTest, LostWhilePlayingIsToldOnceEachWayHoweverOftenItIsRetried) {
  SetMemorySinkClock("default", 40);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto s = Play(feed, {900, 3.0, 44100, 1});
  std::this_thread::sleep_for(400ms);
  SetMemorySinkFailing("default", true);
  std::this_thread::sleep_for(1200ms);  // about six retries at 200 ms
  SetMemorySinkFailing("default", false);
  ASSERT_TRUE(WaitStopped(*s, 6s));
  s.reset();
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].usable);
  EXPECT_TRUE(changes[1].usable);
  // Heard before and after the loss; the time in between went into nothing.
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 900, 5);
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_GT(span.sounding, 0.9);
  EXPECT_LT(span.sounding, 2.2);
}

TEST_F(DeviceLifecycleTest, StopDropsWhatTheDeviceQueueHolds) {
  // A long device queue makes what a stop leaves in it plain to hear.
  SetMemorySinkClock("default", 300);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto s = Play(feed, {500, 3.0, 44100, 1});
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  s->Stop();
  const double played = Seconds(Clock::now() - start);
  std::this_thread::sleep_for(500ms);  // anything still queued would play now
  const auto audio = TakeMemorySinkAudio();
  EXPECT_GE(MemorySinkStatsOf().drops, 1);
  // Kept, the queue would add 0.3 s.
  EXPECT_LT(RecordedSeconds(audio), played + 0.08);
  EXPECT_GT(RecordedSeconds(audio), played - 0.3);
  s.reset();
}

TEST_F(DeviceLifecycleTest, AStreamThatPlayedToItsEndKeepsItsTailWhenFreed) {
  // A long device queue: a tail dropped at the free would be 0.3 s short.
  SetMemorySinkClock("default", 300);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto s = Play(feed, {700, 1.0, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s, 5s));
  s.reset();
  // Released once idle: by then whatever the queue held has played or gone.
  ASSERT_TRUE(WaitUntil([] { return !MemorySinkStatsOf().open; }, 3s));
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 700, 5);
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 1.0, 0.03);
}

// A device found run dry while a source plays (its thread kept from the
// processor, a sound server that woke late) is reopened at once with a deeper
// queue, so that the rest of the stream rides out the next stall; the tone
// plays on to its end.
TEST_F(DeviceLifecycleTest, AnUnderrunReopensTheDeviceWithADeeperQueueForTheRestOfTheStream) {
  SetMemorySinkClock("default", -1);
  ASSERT_TRUE(OpenOutput());
  const int opens = MemorySinkStatsOf().opens;
  MemoryFeed feed;
  auto s = Play(feed, {500, 2.0, 44100, 1});
  ASSERT_TRUE(WaitUntil([] { return MemorySinkStatsOf().open; }, 2s));
  const int asked = MemorySinkStatsOf().askedMs;
  std::this_thread::sleep_for(500ms);
  const double starved = MemorySinkStatsOf().starvedSeconds;
  StallMemorySinkWrite("default", 300);
  ASSERT_TRUE(WaitStopped(*s, 10s));
  EXPECT_GT(MemorySinkStatsOf().starvedSeconds - starved, 0.1)
      << "the stall did not run the queue dry";
  EXPECT_GE(MemorySinkStatsOf().opens, opens + 2) << "not reopened";
  EXPECT_GT(MemorySinkStatsOf().askedMs, asked);
  s.reset();
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 2.0, 0.1);
}

// A stream played out leaves the queue to run empty; the next one on the
// output still open starts it again without taking that for an underrun
// (which would reopen the device with a deeper queue, and more delay).
TEST_F(DeviceLifecycleTest, AStreamAfterAnotherOnTheOpenOutputReopensNothing) {
  AudioEngine::Instance().SetDeviceTimingForTests(3000, 200);
  SetMemorySinkClock("default", -1);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed first, second;
  auto s = Play(first, {500, 0.5, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s, 5s));
  s.reset();
  std::this_thread::sleep_for(400ms);  // the queue plays out; the output stays open
  const MemorySinkStats before = MemorySinkStatsOf();
  ASSERT_TRUE(before.open);
  s = Play(second, {700, 0.5, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s, 5s));
  EXPECT_EQ(MemorySinkStatsOf().opens, before.opens);
  EXPECT_EQ(MemorySinkStatsOf().askedMs, before.askedMs);
  s.reset();
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 1.0, 0.06);
}

// Threads of this process in the real-time round-robin class.
int RoundRobinThreads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const int policy = ::sched_getscheduler(std::stoi(task.path().filename().string()));
    if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) ++n;
  }
  return n;
}

TEST_F(DeviceLifecycleTest, TheDeviceThreadAloneTakesARealTimePriorityWhereAllowed) {
  bool allowed = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = TimeCriticalRealtimePriority;
    allowed = ::sched_setscheduler(0, SCHED_RR, &p) == 0;
  }).join();
  if (!allowed) GTEST_SKIP() << "this process may not take a real-time priority";
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto s = Play(feed, {440, 1.0, 44100, 1});
  ASSERT_TRUE(WaitUntil([] { return MemorySinkStatsOf().open; }, 2s));
  // The device's thread; not the stream's decoder, not this one.
  EXPECT_EQ(RoundRobinThreads(), 1);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  s.reset();
}

TEST_F(DeviceLifecycleTest, LongStreamOnADeviceWithAClockHasNoGapAndNoDrift) {
  SetMemorySinkClock("default", 40);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto s = Play(feed, {1000, 8.0, 44100, 1});
  const double starvedBefore = MemorySinkStatsOf().starvedSeconds;
  const auto start = Clock::now();
  ASSERT_TRUE(WaitStopped(*s, 15s));
  const double wall = Seconds(Clock::now() - start);
  const double starved = MemorySinkStatsOf().starvedSeconds - starvedBefore;
  s.reset();
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.Length(), 8.0, 0.05);
  EXPECT_NEAR(span.sounding, span.Length(), 0.011);  // not one 10 ms window of silence
  // Played by the device's clock: as long on it as in the recording, and the
  // end reported when it was played. The clock stands still while a busy
  // machine keeps the device thread away (a card would play silence then);
  // that time is the sink's, not a drift.
  EXPECT_NEAR(wall - starved, 8.0, 0.4);
  // A feed slower than the clock starves it all along (10 % slow: 0.8 s of
  // these 8); a busy machine's stalls are few and short.
  EXPECT_LT(starved, 0.6);
}

TEST_F(DeviceLifecycleTest, ManyThreadsOpeningAndClosingOneDeviceNeverOverlap) {
  AudioEngine::Instance().SetDeviceTimingForTests(1, 50);
  std::vector<std::thread> users;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      std::mt19937 rng{unsigned(t)};
      for (int i = 0; i < 25; ++i) {
        AudioError error = AudioError::None;
        auto dev = AudioEngine::Instance().OpenDevice(-1, 44100, error);
        if (!dev) {
          ++failures;
          continue;
        }
        auto ring = std::make_shared<PcmRing>(1.0);
        std::vector<float> tone(441, 0.1f);
        ring->Push({44100, 1}, tone.data(), tone.size());
        ring->End();
        dev->Attach(ring);
        if (!ring->WaitPlayedOut(std::chrono::milliseconds(2000))) ++failures;
        dev->Detach(ring);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(MemorySinkStatsOf().opens, 4);
  EXPECT_FALSE(MemorySinkStatsOf().overlapping);
}

TEST_F(DeviceLifecycleTest, WaitForAStreamEndsWhenItHasPlayedOutOrIsCancelled) {
  SetMemorySinkClock("default", 40);
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  auto start = Clock::now();
  auto s = Play(feed, {400, 0.3, 44100, 1});
  EXPECT_EQ(s->WaitUntilInactive(5s), StreamState::Stopped);
  EXPECT_LT(Seconds(Clock::now() - start), 1.5);
  s.reset();

  MemoryFeed held;
  held.holdAt = 0;  // the read function waits: the stream stalls
  auto s2 = Play(held, {400, 0.3, 44100, 1});
  // The cancel comes once this thread sleeps in the wait: one that came first
  // would show only that a cancelled stream does not wait, not the wake.
  ThreadProbe waiting;
  std::thread canceller([&] {
    waiting.WaitBlocked(5s);
    s2->CancelWait();
  });
  waiting.Mark();
  start = Clock::now();
  EXPECT_NE(s2->WaitUntilInactive(5s), StreamState::Stopped);
  EXPECT_LT(Seconds(Clock::now() - start), 1.0);
  canceller.join();
  held.Release();
  s2.reset();
}

// Speech input that has what was last said, a 1000 Hz tone, and then nothing.
class SpokenInput {
 public:
  SpokenInput() {
    in.Read = [this](uint8_t* d, int n) {
      std::lock_guard<std::mutex> g(lock_);
      const int got = std::min<int>(n, int(pending_.size()));
      std::copy(pending_.begin(), pending_.begin() + got, d);
      pending_.erase(pending_.begin(), pending_.begin() + got);
      return got;
    };
  }
  void Speak(double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < int(seconds * 8000); ++i)
      pending_.push_back(
          uint8_t(128 + std::lround(60 * std::sin(2 * std::numbers::pi * 1000 * i / 8000.0))));
  }
  SpeechStreamInput in;

 private:
  std::mutex lock_;
  std::vector<uint8_t> pending_;
};

TEST_F(DeviceLifecycleTest, SpeechOutputLetsGoOfTheDeviceWhileItHearsNothing) {
  SpokenInput speech;
  SpeechOutput out;
  out.SetInput(&speech.in);
  speech.Speak(0.3);
  out.Run();
  ASSERT_TRUE(WaitUntil([] { return MemorySinkStatsOf().open; }, 2s));
  // Dry for a while: the output stops by itself and the device goes.
  ASSERT_TRUE(WaitUntil([] { return !MemorySinkStatsOf().open; }, 6s));
  EXPECT_TRUE(WaitUntil([&] { return !out.Playing(); }, 2s));
  const int opens = MemorySinkStatsOf().opens;
  speech.Speak(0.3);
  out.Run();
  EXPECT_TRUE(out.Playing());
  ASSERT_TRUE(WaitUntil([] { return MemorySinkStatsOf().open; }, 2s));
  EXPECT_EQ(MemorySinkStatsOf().opens, opens + 1);
  std::this_thread::sleep_for(500ms);
  out.Stop();
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 1000, 5);
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 0.6, 0.08);
}

// Speech that has gone quiet leaves the device after a while, as a cut
// source: with nothing of it queued any more, that must not drop the queue,
// which holds the audio of a stream playing beside it.
TEST_F(DeviceLifecycleTest, SpeechLeavingAfterItsQuietDropsNothingOfAStreamBesideIt) {
  SetMemorySinkClock("default", 300);
  ASSERT_TRUE(OpenOutput());
  const int drops = MemorySinkStatsOf().drops;
  SpokenInput speech;
  SpeechOutput out;
  out.SetInput(&speech.in);
  speech.Speak(0.3);
  out.Run();
  std::this_thread::sleep_for(800ms);
  // The speech output lets go about two seconds after its last words, while
  // this tone plays.
  MemoryFeed feed;
  auto s = Play(feed, {500, 3.0, 44100, 1});
  ASSERT_TRUE(WaitStopped(*s, 8s));
  EXPECT_FALSE(out.Playing());
  s.reset();
  ASSERT_TRUE(WaitUntil([] { return !MemorySinkStatsOf().open; }, 3s));
  EXPECT_EQ(MemorySinkStatsOf().drops, drops);
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  // 0.3 s of speech and the whole tone: a drop would have cut up to 0.3 s.
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 3.3, 0.06);
}

// Speech keeps only about 30 ms ahead of the device, less than the half of a
// deep queue that the device thread otherwise takes at a time (a queue that
// has deepened after an underrun): the device takes what the speech holds
// instead of padding the rest of its step with silence, so the speech comes
// through whole however deep the queue.
TEST_F(DeviceLifecycleTest, SpeechWithAShortLeadPlaysWholeOnADeepQueue) {
  for (const int queueMs : {60, 240}) {
    SCOPED_TRACE("device queue " + std::to_string(queueMs) + " ms");
    SetMemorySinkClock("default", queueMs);
    TakeMemorySinkAudio();
    constexpr double kSeconds = 3.0;
    std::atomic<size_t> taken{0};
    SpeechStreamInput in;
    in.Read = [&](uint8_t* d, int n) {
      const size_t at = taken.load();
      const int count = std::min(n, int(kSeconds * 8000) - int(at));
      for (int i = 0; i < count; ++i)
        d[i] = uint8_t(128 + std::lround(60 * std::sin(2 * std::numbers::pi * 1018 *
                                                       double(at + size_t(i)) / 8000.0)));
      taken += size_t(std::max(count, 0));
      return std::max(count, 0);
    };
    {
      SpeechOutput out;
      out.LeadInRing = 30ms;
      out.SetInput(&in);
      out.Run();
      ASSERT_TRUE(WaitUntil([&] { return taken.load() >= size_t(kSeconds * 8000); }, 10s));
      std::this_thread::sleep_for(std::chrono::milliseconds(queueMs + 300));
      out.Stop();
    }
    const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
    const ToneContinuity t = JudgeTone(mono, 44100, 1018);
    EXPECT_NEAR(t.span, kSeconds, 0.05);
    EXPECT_EQ(t.gaps, 0);
    EXPECT_EQ(t.clicks, 0);
    EXPECT_NEAR(FindSound(mono, 44100).sounding, kSeconds, 0.03);
  }
}

}  // namespace
