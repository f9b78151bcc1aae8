// Live streams on the audio output, played into the memory sink.
#include <algorithm>
#include <thread>

#include "platform/audio/UserStream.h"
#include "tests/unit/platform/audio/AudioTestSupport.h"

namespace {

using namespace std::chrono_literals;

class LiveStreamTest : public AudioSinkTest {
 protected:
  std::vector<uint8_t> Mp3(const ToneSpec& tone) {
    const std::string path = dir_.file("tone" + std::to_string(++files_) + ".mp3");
    WriteSineMp3(path, tone);
    return ReadBinaryFile(path);
  }
  int files_ = 0;
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(LiveStreamTest, JunkAndRandomPiecesDecodeToTheToneAtFullLength) {
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  feed.data = Concat({JunkBytes(30000), Mp3({1000, 1.0, 44100, 2}), JunkBytes(3000, 2)});
  auto s = MakeStream(feed);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Play(), AudioError::None);
  ASSERT_TRUE(WaitStopped(*s, 10s));
  s.reset();
  const AudioClip clip = ClipFromS16(TakeMemorySinkAudio(), 44100, 2);
  const auto mono = MonoSamples(clip);
  EXPECT_NEAR(DominantFrequency(mono, 44100), 1000.0, 3.0);
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.Length(), 1.0, 0.06);
  EXPECT_NEAR(span.sounding, 1.0, 0.06);
  EXPECT_NEAR(ToneAmplitude(mono, 44100, 1000.0) * clip.Seconds() / span.Length(), 0.5, 0.05);
}

TEST_F(LiveStreamTest, TwoStreamsAreMixed) {
  // Paced in real time, so the two streams overlap however late the second
  // starts on a loaded machine; the unpaced memory sink would play the first
  // out before the second is attached.
  UseSink("wav:" + dir_.path());
  ASSERT_TRUE(OpenOutput());
  MemoryFeed a, b;
  a.data = Mp3({440, 1.0, 44100, 1, 0.3});
  b.data = Mp3({1500, 1.0, 44100, 2, 0.3});
  auto sa = MakeStream(a);
  auto sb = MakeStream(b);
  ASSERT_TRUE(sa && sb);
  ASSERT_EQ(sa->Play(), AudioError::None);
  ASSERT_EQ(sb->Play(), AudioError::None);
  ASSERT_TRUE(WaitStopped(*sa, 10s));
  ASSERT_TRUE(WaitStopped(*sb, 10s));
  CloseOutput();  // closes the device, so its file is complete
  const AudioClip clip = ReadWavClip(dir_.file("device0.wav"));
  const auto mono = MonoSamples(clip);
  const SoundSpan span = FindSound(mono, clip.rate);
  EXPECT_NEAR(span.Length(), 1.0, 0.25);
  // Both tones at their full level in the middle of the sound: they were mixed.
  const size_t from = size_t((span.start + 0.35) * clip.rate);
  const size_t to = size_t((span.end - 0.35) * clip.rate);
  ASSERT_LT(from, to);
  const std::vector<float> middle(mono.begin() + ptrdiff_t(from), mono.begin() + ptrdiff_t(to));
  EXPECT_NEAR(ToneAmplitude(middle, clip.rate, 440), 0.3, 0.06);
  EXPECT_NEAR(ToneAmplitude(middle, clip.rate, 1500), 0.3, 0.06);
  EXPECT_LT(ToneAmplitude(middle, clip.rate, 1000), 0.02);
}

TEST_F(LiveStreamTest, StreamThatChangesRateAndChannelsMidWayPlaysBothParts) {
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  feed.data = Concat({Mp3({1000, 0.5, 44100, 2}), JunkBytes(500, 3), Mp3({500, 0.5, 22050, 1})});
  auto s = MakeStream(feed);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Play(), AudioError::None);
  ASSERT_TRUE(WaitStopped(*s, 10s));
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.Length(), 1.0, 0.12);
  const size_t mid = size_t((span.start + span.end) / 2 * 44100);
  const std::vector<float> first(mono.begin(), mono.begin() + ptrdiff_t(mid) - 4410);
  const std::vector<float> second(mono.begin() + ptrdiff_t(mid) + 4410, mono.end());
  EXPECT_NEAR(DominantFrequency(first, 44100), 1000.0, 5.0);
  EXPECT_NEAR(DominantFrequency(second, 44100), 500.0, 5.0);
}

// Each way a read function can say "no more": zero, or more than was asked.
TEST_F(LiveStreamTest, ReadEndValuesEndTheStreamAfterItPlaysOut) {
  UseSink("wav:" + dir_.path());  // real-time, so "playing" lasts
  ASSERT_TRUE(OpenOutput());
  const auto mp3 = Mp3({1000, 0.6, 44100, 1});
  for (std::size_t endValue : {std::size_t(0), UserStream::ReadChunk + 1, SIZE_MAX}) {
    SCOPED_TRACE(endValue);
    MemoryFeed feed;
    feed.data = mp3;
    feed.endValue = endValue;
    auto s = MakeStream(feed);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State(), StreamState::Stopped);  // not started yet
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s->Play(), AudioError::None);
    EXPECT_NE(s->State(), StreamState::Stopped);  // playing, or stalled until the first decode
    ASSERT_TRUE(WaitStopped(*s, 10s));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took.count(), 0.45);  // played in real time, not dropped
    // The decoder has ended: freeing the stream calls the read function no more.
    const int calls = feed.calls;
    s.reset();
    EXPECT_EQ(feed.calls, calls);
  }
}

TEST_F(LiveStreamTest, StalledWhileTheReadFunctionHasNothingThenPlaysOn) {
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  feed.data = Mp3({1000, 1.0, 44100, 1});
  feed.holdAt = feed.data.size() / 3;
  auto s = MakeStream(feed);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Play(), AudioError::None);
  EXPECT_TRUE(WaitUntil([&] { return s->State() == StreamState::Stalled; }, 3s));
  feed.Release();
  EXPECT_TRUE(WaitStopped(*s, 10s));
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(FindSound(mono, 44100).sounding, 1.0, 0.08);  // nothing lost across the stall
}

TEST_F(LiveStreamTest, ClosingTheOutputEndsEveryStreamForGood) {
  ASSERT_TRUE(OpenOutput());
  MemoryFeed a, b;
  a.data = b.data = Mp3({1000, 0.5, 44100, 1});
  a.holdAt = b.holdAt = 2000;  // both sit in their read function
  auto sa = MakeStream(a);
  auto sb = MakeStream(b);
  ASSERT_TRUE(sa && sb);
  ASSERT_EQ(sa->Play(), AudioError::None);
  ASSERT_TRUE(WaitUntil([&] { return a.calls > 0 && b.calls > 0; }, 2s));
  const auto start = std::chrono::steady_clock::now();
  CloseOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // one read's wait, not two
  const int ca = a.calls, cb = b.calls;
  EXPECT_EQ(sa->State(), StreamState::Stopped);
  EXPECT_EQ(sb->State(), StreamState::Stopped);
  // Ended for good: not even a new output brings them back.
  ASSERT_TRUE(OpenOutput());
  EXPECT_EQ(sb->Play(), AudioError::Handle);
  EXPECT_EQ(sb->State(), StreamState::Stopped);
  // A read function that could go on now would be called again at once.
  a.Release();
  b.Release();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.calls, ca);
  EXPECT_EQ(b.calls, cb);
  sa.reset();
  sb.reset();
}

TEST_F(LiveStreamTest, FreeingAStreamWaitsForItsReadFunctionAndStopsCallingIt) {
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  feed.data = Mp3({1000, 0.5, 44100, 1});
  feed.holdAt = 1000;
  auto s = MakeStream(feed);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Play(), AudioError::None);
  ASSERT_TRUE(WaitUntil([&] { return s->State() == StreamState::Stalled; }, 3s));
  s.reset();
  const int calls = feed.calls;
  feed.Release();  // a read function that could go on now would be called again at once
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed.calls, calls);
}

TEST_F(LiveStreamTest, DeviceLostWhilePlayingKeepsTimeAndComesBack) {
  AudioEngine::Instance().SetDeviceTimingForTests(0, 200);
  std::atomic<bool> backAgain{false};
  AudioEngine::Instance().SetDeviceStateListener([&](const DeviceStateChange& c) {
    if (c.usable) backAgain = true;
  });
  ASSERT_TRUE(OpenOutput());
  MemoryFeed feed;
  feed.data = Mp3({1000, 1.0, 44100, 1});
  SetMemorySinkFailing("default", true);
  auto s = MakeStream(feed);
  ASSERT_TRUE(s);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s->Play(), AudioError::None);
  // Played into nothing, but in real time, and it still ends.
  ASSERT_TRUE(WaitStopped(*s, 5s));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 800ms);
  s.reset();
  EXPECT_TRUE(TakeMemorySinkAudio().empty());
  SetMemorySinkFailing("default", false);
  // Retried by itself: once it is back, a new stream is heard again.
  EXPECT_TRUE(WaitUntil([&] { return backAgain.load(); }, 5s));
  MemoryFeed again;
  again.data = Mp3({700, 0.3, 44100, 1});
  auto s2 = MakeStream(again);
  ASSERT_TRUE(s2);
  ASSERT_EQ(s2->Play(), AudioError::None);
  ASSERT_TRUE(WaitStopped(*s2, 5s));
  s2.reset();
  AudioEngine::Instance().SetDeviceStateListener(nullptr);
  AudioEngine::Instance().SetDeviceTimingForTests(0, 0);
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 700, 5);
}

// A live feed as the receivers' FIFO is one: datagrams come at the stream's
// own pace (a prebuffer's worth at once), and a read hands out all that has
// come, waiting for the next datagram when none has.
struct PacedFeed {
  std::vector<uint8_t> data;
  double bytesPerSecond = 16000;
  double prebufferSeconds = 0;
  size_t datagram = 418;
  size_t pos = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex lock;
  std::vector<double> readAt;  // seconds from the start, one per read

  size_t Arrived(double seconds) const {
    const double bytes = (prebufferSeconds + seconds) * bytesPerSecond;
    return std::min(data.size(), size_t(bytes / double(datagram)) * datagram);
  }
  std::size_t Read(uint8_t* buffer, std::size_t length) {
    std::lock_guard<std::mutex> g(lock);
    const auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    readAt.push_back(since());
    if (pos >= data.size()) return 0;
    while (Arrived(since()) <= pos) std::this_thread::sleep_for(1ms);
    const size_t n = std::min(length, Arrived(since()) - pos);
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
};

// With a lead shorter than the ring, the ring never fills, and the decoder
// used to read the feed after every datagram (38 times a second). It now
// reads once half the ring has played, for everything gathered meanwhile,
// and the stream plays as whole as before.
TEST_F(LiveStreamTest, ALiveFeedIsReadOncePerHalfRingNotPerDatagram) {
  UseSink("wav:" + dir_.path());
  AudioEngine::Instance().SetBufferLength(500ms);
  ASSERT_TRUE(OpenOutput());
  PacedFeed feed;
  feed.data = Mp3({1000, 3.0, 44100, 2});
  feed.bytesPerSecond = double(feed.data.size()) / 3.0;
  feed.prebufferSeconds = 0.45;
  auto s = LiveStream::Create(
      [&](uint8_t* buffer, std::size_t length) { return feed.Read(buffer, length); }, lastError_);
  ASSERT_TRUE(s);
  {
    // The decoder thread is reading already.
    std::lock_guard<std::mutex> g(feed.lock);
    feed.start = std::chrono::steady_clock::now();
  }
  ASSERT_EQ(s->Play(), AudioError::None);
  ASSERT_TRUE(WaitStopped(*s, 10s));
  s.reset();
  CloseOutput();
  {
    std::lock_guard<std::mutex> g(feed.lock);
    const auto reads = std::count_if(feed.readAt.begin(), feed.readAt.end(),
                                     [](double t) { return t >= 1.0 && t < 2.5; });
    EXPECT_LE(reads, 15) << "reads from 1 s to 2.5 s";
  }
  const AudioClip clip = ReadWavClip(dir_.file("device0.wav"));
  const auto mono = MonoSamples(clip);
  const SoundSpan span = FindSound(mono, clip.rate);
  EXPECT_NEAR(span.Length(), 3.0, 0.06);
  EXPECT_NEAR(span.sounding, 3.0, 0.06);
}

TEST_F(LiveStreamTest, WhatFailsAndWhy) {
  MemoryFeed feed;
  EXPECT_FALSE(AudioOutput::IsOpen());
  EXPECT_EQ(MakeStream(feed), nullptr);
  EXPECT_EQ(lastError_, AudioError::NotOpen);
  EXPECT_FALSE(OpenOutput(99));
  EXPECT_EQ(lastError_, AudioError::UnknownDevice);
  EXPECT_FALSE(OpenOutput(-2));
  EXPECT_EQ(lastError_, AudioError::UnknownDevice);
  ASSERT_TRUE(OpenOutput());
  EXPECT_TRUE(AudioOutput::IsOpen());
  AudioError second = AudioError::None;
  EXPECT_EQ(AudioOutput::Open(-1, 44100, second), nullptr);
  EXPECT_EQ(second, AudioError::AlreadyOpen);
  EXPECT_TRUE(AudioOutput::IsOpen());  // the failed second open left the first alone
  CloseOutput();
  EXPECT_FALSE(AudioOutput::IsOpen());
  EXPECT_EQ(MakeStream(feed), nullptr);
  EXPECT_EQ(lastError_, AudioError::NotOpen);
}

TEST_F(LiveStreamTest, ForcedOpenFailuresAreUsedUpOneByOne) {
  AudioOutput::FailNextOpensForTests(2, AudioError::Format);
  EXPECT_FALSE(OpenOutput());
  EXPECT_EQ(lastError_, AudioError::Format);
  EXPECT_EQ(AudioOutput::PendingOpenFailuresForTests(), 1);
  EXPECT_FALSE(OpenOutput());
  EXPECT_EQ(AudioOutput::PendingOpenFailuresForTests(), 0);
  EXPECT_TRUE(OpenOutput());
}

}  // namespace
