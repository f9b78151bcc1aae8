// File playback output and the speech playback chain.
#include <cmath>
#include <numbers>

#include "platform/audio/FilePlayer.h"
#include "platform/audio/RtpPlayback.h"
#include "tests/unit/platform/audio/AudioTestSupport.h"

namespace {

using namespace std::chrono_literals;

class FileOutputTest : public AudioSinkTest {
 protected:
  bool WaitIdle(std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return out_.Status() == OutputStatus::Idle; }, timeout);
  }
  FilePlayer out_;
  Mp3FileInput mp3_;
  WavFileInput wav_;
};

TEST_F(FileOutputTest, Mp3AndWavFilesPlayToTheEndByThemselves) {
  // Played in real time, as on a sound card: still playing when Run returns.
  SetMemorySinkClock("default", 40);
  struct Case {
    const char* name;
    ToneSpec tone;
    bool mp3;
  };
  for (const Case& c :
       {Case{"a.mp3", {800, 0.7, 44100, 2}, true}, Case{"b.wav", {600, 0.5, 22050, 1}, false},
        Case{"c.wav", {1200, 0.4, 48000, 2}, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    c.mp3 ? WriteSineMp3(path, c.tone) : WriteSineWav(path, c.tone);
    AudioFileInput& in = c.mp3 ? static_cast<AudioFileInput&>(mp3_) : wav_;
    in.SetFileName(path);
    out_.SetInput(&in);
    EXPECT_EQ(out_.Input(), &in);
    out_.SetDeviceNumber(-1);
    out_.Run();
    EXPECT_EQ(out_.Status(), OutputStatus::Playing);
    ASSERT_TRUE(WaitIdle(10s));
    const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
    EXPECT_NEAR(DominantFrequency(mono, 44100), c.tone.frequency, 4.0);
    EXPECT_NEAR(FindSound(mono, 44100).Length(), c.tone.seconds, 0.06);
  }
  SetMemorySinkClock("default", 0);
}

TEST_F(FileOutputTest, StopIsSynchronousAndCutsPlayback) {
  UseSink("wav:" + dir_.path());
  const std::string path = dir_.file("long.wav");
  WriteSineWav(path, {1000, 5.0});
  wav_.SetFileName(path);
  out_.SetInput(&wav_);
  out_.Stop();  // harmless while idle
  EXPECT_EQ(out_.Status(), OutputStatus::Idle);
  out_.Run();
  std::this_thread::sleep_for(400ms);  // a stretch of playback, played in real time, to cut
  EXPECT_EQ(out_.Status(), OutputStatus::Playing);
  out_.Stop();
  EXPECT_EQ(out_.Status(), OutputStatus::Idle);
  out_.Stop();
  // The device is let go once playback ends, which completes its file.
  const auto mono = MonoSamples(ReadWavClip(dir_.file("device0.wav")));
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_GT(span.sounding, 0.2);
  EXPECT_LT(span.sounding, 1.5);
}

TEST_F(FileOutputTest, MissingOrBrokenFilesPlayNothingAndGoIdle) {
  const std::string text = dir_.file("text.wav");
  WriteTextFile(text, std::string(5000, 'x'));
  const std::string junk = dir_.file("junk.mp3");
  WriteBinaryFile(junk, JunkBytes(20000));
  const std::string truncated = dir_.file("cut.wav");
  WriteSineWav(truncated, {700, 1.0});
  auto bytes = ReadBinaryFile(truncated);
  bytes.resize(bytes.size() / 2);  // the header still claims a whole second
  WriteBinaryFile(truncated, bytes);

  struct Case {
    std::string path;
    bool mp3;
    double seconds;
  };
  for (const Case& c :
       {Case{dir_.file("absent.mp3"), true, 0}, Case{dir_.file("absent.wav"), false, 0},
        Case{text, false, 0}, Case{junk, true, 0}, Case{truncated, false, 0.5}}) {
    SCOPED_TRACE(c.path);
    AudioFileInput& in = c.mp3 ? static_cast<AudioFileInput&>(mp3_) : wav_;
    in.SetFileName(c.path);
    out_.SetInput(&in);
    out_.Run();
    ASSERT_TRUE(WaitIdle(5s));
    const SoundSpan span =
        FindSound(MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2)), 44100);
    EXPECT_NEAR(span.sounding, c.seconds, 0.05);
  }
}

TEST_F(FileOutputTest, Mp3InputTellsWhetherAFileHoldsAudio) {
  const std::string good = dir_.file("good.mp3");
  std::vector<uint8_t> withJunk = JunkBytes(4000);
  WriteSineMp3(good, {1000, 0.3});
  const auto mp3 = ReadBinaryFile(good);
  withJunk.insert(withJunk.end(), mp3.begin(), mp3.end());
  WriteBinaryFile(dir_.file("junkfirst.mp3"), withJunk);
  WriteBinaryFile(dir_.file("junk.mp3"), JunkBytes(20000));
  WriteBinaryFile(dir_.file("empty.mp3"), {});
  for (auto [name, valid] : std::vector<std::pair<std::string, bool>>{{"good.mp3", true},
                                                                      {"junkfirst.mp3", true},
                                                                      {"junk.mp3", false},
                                                                      {"empty.mp3", false},
                                                                      {"absent.mp3", false}}) {
    mp3_.SetFileName(dir_.file(name));
    EXPECT_EQ(mp3_.Valid(), valid) << name;
  }
}

TEST(MuLaw, ExpansionFollowsTheG711Table) {
  // Byte -> 16-bit linear (G.711 table) -> its top byte, unsigned.
  const std::vector<std::pair<uint8_t, int>> table = {
      {0x00, -32124}, {0x01, -31100}, {0x0F, -16764}, {0x10, -15996}, {0x7E, -8}, {0x7F, 0},
      {0x80, 32124},  {0x8F, 16764},  {0xF0, 120},    {0xFE, 8},      {0xFF, 0}};
  for (auto [mulaw, linear] : table)
    EXPECT_EQ(MuLawToUnsigned8(mulaw), uint8_t((linear >> 8) + 128)) << int(mulaw);
}

TEST(MuLaw, ConverterReportsEachBlockWithinConvert) {
  MuLawConverter conv;
  std::vector<uint8_t> got;
  conv.OnConvert = [&](const uint8_t* d, int n, bool&) { got.insert(got.end(), d, d + n); };
  const uint8_t in[] = {0x00, 0x80, 0xFF, 0x7E};
  conv.Convert(in, 4);
  EXPECT_TRUE(got.empty());  // not active yet
  conv.Activate();
  conv.Activate();  // again while active: fine
  conv.Convert(in, 4);
  EXPECT_EQ(got, (std::vector<uint8_t>{2, 253, 128, 127}));
}

// A FIFO stand-in: the test writes, the output's thread reads.
struct ByteQueue {
  std::mutex lock;
  std::vector<uint8_t> bytes;
  std::atomic<int> reads{0};
  void Write(const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> g(lock);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  int Read(uint8_t* dest, int size) {
    ++reads;
    std::lock_guard<std::mutex> g(lock);
    const int n = std::min<int>(size, int(bytes.size()));
    std::copy_n(bytes.begin(), n, dest);
    bytes.erase(bytes.begin(), bytes.begin() + n);
    return n;
  }
};

std::vector<uint8_t> U8Tone(double freq, double seconds) {
  std::vector<uint8_t> out(size_t(seconds * 8000));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] =
        uint8_t(128 + std::lround(60 * std::sin(2 * std::numbers::pi * freq * double(i) / 8000)));
  return out;
}

TEST_F(AudioSinkTest, BufferedStreamPlaysSilenceWhenItsInputRunsDry) {
  UseSink("wav:" + dir_.path());
  ByteQueue fifo;
  SpeechStreamInput in;
  in.Read = [&](uint8_t* d, int n) { return fifo.Read(d, n); };
  {
    SpeechOutput out;
    out.SetDeviceNumber(0);
    out.SetInput(&in);
    fifo.Write(U8Tone(1000, 0.4));
    out.Run();
    EXPECT_TRUE(out.Playing());
    std::this_thread::sleep_for(1000ms);  // 0.4 s of tone, then the FIFO is dry
    const int reads = fifo.reads;
    EXPECT_TRUE(out.Playing());
    fifo.Write(U8Tone(1000, 0.4));
    std::this_thread::sleep_for(800ms);  // the second tone plays out in real time, then dry again
    EXPECT_TRUE(out.Playing());
    EXPECT_GT(fifo.reads, reads + 5);  // still pulling while dry
    out.Stop();
    EXPECT_FALSE(out.Playing());
  }
  const auto mono = MonoSamples(ReadWavClip(dir_.file("device0.wav")));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 1000, 5);
  const SoundSpan span = FindSound(mono, 44100);
  EXPECT_NEAR(span.sounding, 0.8, 0.08);  // both bursts, whole
  EXPECT_GT(span.Length(), 1.2);          // with the silence between them
}

// With a short queue the output takes from its input only what the time
// played calls for, whatever the device does with it: here a sink that takes
// everything at once. Its own conversion to the device's rate holds little,
// so a continuous input plays whole, with no flush in it.
TEST_F(AudioSinkTest, PacedSpeechOutputTakesOnlyWhatTheTimePlayedCallsFor) {
  UseSink("memory");
  TakeMemorySinkAudio();
  const std::vector<uint8_t> tone = U8Tone(1018, 10.0);
  std::atomic<size_t> taken{0};
  SpeechStreamInput in;
  in.Read = [&](uint8_t* d, int n) {
    const size_t at = taken.load();
    const size_t count = std::min(size_t(n), tone.size() - at);
    std::copy_n(tone.begin() + long(at), count, d);
    taken += count;
    return int(count);
  };
  {
    SpeechOutput out;
    out.LeadInRing = std::chrono::milliseconds(30);
    out.SetDeviceNumber(0);
    out.SetInput(&in);
    const auto t0 = std::chrono::steady_clock::now();
    out.Run();
    std::this_thread::sleep_for(1500ms);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Real time, a little over for a fast card, and the queue: never the whole input.
    EXPECT_LT(double(taken.load()), (elapsed * 1.01 + 0.08) * 8000);
    EXPECT_GT(double(taken.load()), (elapsed - 0.3) * 8000);
    out.Stop();
  }
  const auto mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
  const ToneContinuity t = JudgeTone(mono, 44100, 1018);
  EXPECT_EQ(t.gaps, 0);
  EXPECT_EQ(t.clicks, 0);
}

}  // namespace
