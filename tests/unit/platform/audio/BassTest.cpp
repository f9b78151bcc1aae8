// The audio-library calls over the engine, played into the memory sink.
#include "platform/audio/UserStream.h"
#include "tests/unit/platform/audio/AudioTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Fixture for the audio-library calls, played into the sink the base fixture selects.
class BassTest : public AudioSinkTest {
 protected:
  // Encodes the tone to a new numbered file in the temporary folder and returns its bytes. The
  // counter keeps the file names apart when one test builds several streams.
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

TEST_F(BassTest, JunkAndRandomPiecesDecodeToTheToneAtFullLength) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed feed;
  // There are 30000 junk bytes before the MP3 and 3000 after it. The decoder must skip the leading
  // junk to find the first frame, and ignore the trailing junk, for the span to stay at one
  // second.
  feed.data = Concat({JunkBytes(30000), Mp3({1000, 1.0, 44100, 2}), JunkBytes(3000, 2)});
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_RESTRATE, &procs, &feed);
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
  ASSERT_TRUE(WaitStopped(s, 10s));
  EXPECT_TRUE(BASS_StreamFree(s));
  const AudioClip clip = ClipFromS16(TakeMemorySinkAudio(), 44100, 2);
  const auto mono = MonoSamples(clip);
  EXPECT_NEAR(DominantFrequency(mono, 44100), 1000.0, 3.0);
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.Length(), 1.0, 0.06);
  EXPECT_NEAR(span.sounding, 1.0, 0.06);
  // The whole-clip amplitude is scaled by clip length over sound length, so silence around the
  // tone does not lower it. For example, a 0.5 tone sounding for 1 s of a 2 s clip measures 0.25
  // over the whole clip, times 2 gives 0.5.
  EXPECT_NEAR(ToneAmplitude(mono, 44100, 1000.0) * clip.Seconds() / span.Length(), 0.5, 0.05);
}

TEST_F(BassTest, TwoStreamsAreMixed) {
  // Paced in real time, so the two streams overlap however late the second
  // starts on a loaded machine; the unpaced memory sink would play the first
  // out before the second is attached.
  UseSink("wav:" + dir_.path());
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed a, b;
  a.data = Mp3({440, 1.0, 44100, 1, 0.3});
  b.data = Mp3({1500, 1.0, 44100, 2, 0.3});
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM sa = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &a);
  const HSTREAM sb = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &b);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(BASS_ChannelPlay(sa, FALSE));
  ASSERT_TRUE(BASS_ChannelPlay(sb, FALSE));
  ASSERT_TRUE(WaitStopped(sa, 10s));
  ASSERT_TRUE(WaitStopped(sb, 10s));
  // The WAV file is read only after this call.
  BASS_Free();  // closes the device, so its file is complete
  const AudioClip clip = ReadWavClip(dir_.file("device0.wav"));
  const auto mono = MonoSamples(clip);
  const SoundSpan span = FindSound(mono, clip.rate);
  EXPECT_NEAR(span.Length(), 1.0, 0.25);
  // Both tones at their full level in the middle of the sound: they were mixed.
  const size_t from = size_t((span.start + 0.35) * clip.rate), to = size_t((span.end - 0.35) * clip.rate);
  ASSERT_LT(from, to);
  const std::vector<float> middle(mono.begin() + ptrdiff_t(from), mono.begin() + ptrdiff_t(to));
  EXPECT_NEAR(ToneAmplitude(middle, clip.rate, 440), 0.3, 0.06);
  EXPECT_NEAR(ToneAmplitude(middle, clip.rate, 1500), 0.3, 0.06);
  EXPECT_LT(ToneAmplitude(middle, clip.rate, 1000), 0.02);
}

TEST_F(BassTest, StreamThatChangesRateAndChannelsMidWayPlaysBothParts) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed feed;
  // The stream holds 0.5 s of stereo at 44100 Hz, 500 junk bytes, then 0.5 s of mono at 22050 Hz.
  // The output stays 44100 Hz stereo throughout, so both halves must be converted to it.
  feed.data = Concat({Mp3({1000, 0.5, 44100, 2}), JunkBytes(500, 3), Mp3({500, 0.5, 22050, 1})});
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
  ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
  ASSERT_TRUE(WaitStopped(s, 10s));
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.Length(), 1.0, 0.12);
  // The span's midpoint is taken in seconds, times 44100, giving a sample index. The 4410 samples,
  // 0.1 s, dropped on each side keep the change-over out of both frequency estimates.
  const size_t mid = size_t((span.start + span.end) / 2 * 44100);
  const std::vector<float> first(mono.begin(), mono.begin() + ptrdiff_t(mid) - 4410);
  const std::vector<float> second(mono.begin() + ptrdiff_t(mid) + 4410, mono.end());
  EXPECT_NEAR(DominantFrequency(first, 44100), 1000.0, 5.0);
  EXPECT_NEAR(DominantFrequency(second, 44100), 500.0, 5.0);
}

// Each way a read procedure can say "no more": zero, more than asked, a
// negative count seen unsigned.
TEST_F(BassTest, ReadEndValuesEndTheStreamAfterItPlaysOut) {
  UseSink("wav:" + dir_.path());  // real-time, so "playing" lasts
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  const auto mp3 = Mp3({1000, 0.6, 44100, 1});
  // 0, one byte more than the stream asks for, and -1 seen unsigned.
  for (DWORD endValue : {DWORD(0), DWORD(UserStream::ReadChunk + 1), DWORD(0xFFFFFFFF)}) {
    // Each end value gets its own fresh feed and stream, so calls counts only the reads of that
    // stream.
    SCOPED_TRACE(endValue);
    MemoryFeed feed;
    feed.data = mp3;
    feed.endValue = endValue;
    const BASS_FILEPROCS procs = MemoryFeed::Procs();
    const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(s), BASS_ACTIVE_STOPPED);  // not started yet
    // The pause before play shows the stream is not started by creation alone, and the timing
    // starts at play.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
    EXPECT_EQ(BASS_ChannelIsActive(s), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(WaitStopped(s, 10s));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The tone is 0.6 s long. More than 0.45 s of playing means the data before the end value was
    // heard, not cut off when the end arrived.
    EXPECT_GT(took, 0.45);  // played in real time, not dropped
    const int calls = feed.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feed.calls, calls);  // the end was final
    EXPECT_TRUE(BASS_StreamFree(s));
  }
}

TEST_F(BassTest, StalledWhileTheReadProcedureHasNothingThenPlaysOn) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed feed;
  feed.data = Mp3({1000, 1.0, 44100, 1});
  // The feed starts holding after a third of the bytes. Release then clears both hold and holdAt,
  // so the remaining bytes flow again.
  feed.holdAt = feed.data.size() / 3;
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
  ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
  EXPECT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(s) == BASS_ACTIVE_STALLED; }, 3s));
  feed.Release();
  EXPECT_TRUE(WaitStopped(s, 10s));
  const SoundSpan span = FindSound(MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2)), 44100);
  // A one-second tone that still sounds for about one second shows that the bytes held back were
  // played after the stall, not skipped.
  EXPECT_NEAR(span.sounding, 1.0, 0.08);  // nothing lost across the stall
  BASS_StreamFree(s);
}

TEST_F(BassTest, FreeEndsEveryStreamAndTheirHandlesFreeHarmlessly) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed a, b;
  a.data = b.data = Mp3({1000, 0.5, 44100, 1});
  // Only sa is played, yet the wait below also needs calls to b, so creating a stream already
  // reads from its feed.
  a.holdAt = b.holdAt = 2000;  // both sit in their read procedure
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM sa = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &a);
  const HSTREAM sb = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &b);
  ASSERT_TRUE(BASS_ChannelPlay(sa, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return a.calls > 0 && b.calls > 0; }, 2s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(BASS_Free());
  // Each held read waits up to one second, so freeing both streams one after the other could take
  // about two seconds. Under 2.5 s is the bound this test sets.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // one read's wait, not two
  const int ca = a.calls, cb = b.calls;
  EXPECT_EQ(BASS_ChannelIsActive(sa), BASS_ACTIVE_STOPPED);
  EXPECT_EQ(BASS_ChannelIsActive(sb), BASS_ACTIVE_STOPPED);
  EXPECT_FALSE(BASS_StreamFree(sa));
  // After the library is freed, its stream handles are no longer known. Freeing them fails with a
  // handle error instead of touching the feeds, whose call counts stay fixed.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(BASS_StreamFree(sb));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.calls, ca);
  EXPECT_EQ(b.calls, cb);
}

TEST_F(BassTest, StreamFreeWaitsForTheReadProcedureAndStopsCallingIt) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed feed;
  feed.data = Mp3({1000, 0.5, 44100, 1});
  feed.holdAt = 1000;
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
  ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
  ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(s) == BASS_ACTIVE_STALLED; }, 3s));
  // The stream is stalled inside a held read. The read counts taken after free returns must stay
  // unchanged, so free does not return while the procedure can still be called.
  EXPECT_TRUE(BASS_StreamFree(s));
  const int calls = feed.calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed.calls, calls);
  EXPECT_EQ(BASS_ChannelIsActive(s), BASS_ACTIVE_STOPPED);
}

TEST_F(BassTest, DeviceLostWhilePlayingKeepsTimeAndComesBack) {
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  MemoryFeed feed;
  feed.data = Mp3({1000, 1.0, 44100, 1});
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  // The sink fails before the stream exists, so the stream plays from its start into a device that
  // cannot take sound.
  SetMemorySinkFailing("default", true);
  const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(BASS_ChannelPlay(s, FALSE));
  // Played into nothing, but in real time, and it still ends.
  ASSERT_TRUE(WaitStopped(s, 5s));
  // The tone is 1 s long. Taking over 0.8 s shows time kept passing while the device was lost,
  // instead of the data being thrown away at once.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_TRUE(BASS_StreamFree(s));
  EXPECT_TRUE(TakeMemorySinkAudio().empty());
  SetMemorySinkFailing("default", false);
  // Reopened within a few seconds: a new stream is heard again.
  std::this_thread::sleep_for(3500ms);
  MemoryFeed again;
  again.data = Mp3({700, 0.3, 44100, 1});
  const HSTREAM s2 = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &again);
  ASSERT_TRUE(BASS_ChannelPlay(s2, FALSE));
  ASSERT_TRUE(WaitStopped(s2, 5s));
  BASS_StreamFree(s2);
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 700, 5);
}

TEST_F(BassTest, ErrorCodes) {
  const BASS_FILEPROCS procs = MemoryFeed::Procs();
  MemoryFeed feed;
  EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed), 0u);
  // Before the library is set up, each call fails with the init error.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_FALSE(BASS_Start());
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
  EXPECT_FALSE(BASS_Init(99, 44100, 0, 0, nullptr));
  // 99 is taken as a device number that does not exist here.
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
  ASSERT_TRUE(BASS_Init(-1, 44100, 0, 0, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
  EXPECT_FALSE(BASS_Init(-1, 44100, 0, 0, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
  EXPECT_TRUE(BASS_Start());
  EXPECT_FALSE(BASS_ChannelPlay(12345, FALSE));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_FALSE(BASS_SetConfig(77, 1));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
  EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10));
  // The last error belongs to the calling thread.
  int other = -2;
  // A new thread has made no failing call, so it reads OK even though this thread's last call
  // succeeded only after several errors.
  std::thread([&] { other = BASS_ErrorGetCode(); }).join();
  EXPECT_EQ(other, BASS_OK);
  EXPECT_FALSE(BASS_ChannelStop(4242));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
  EXPECT_TRUE(BASS_Free());
  // After the library is freed, it reports the init error again, just as before it was first set
  // up.
  EXPECT_FALSE(BASS_Start());
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}

}  // namespace
