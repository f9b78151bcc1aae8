// The system's own output (ALSA on Linux, WASAPI on Windows) and its device
// list, checked the same way on both editions. The tone test needs an output
// that writes what it plays to a file the test can read: an ALSA `file` PCM
// behind the default device (on Windows under Wine, Wine's ALSA driver plays
// into it). Whoever sets that up names the capture in
// ORDWYN_TEST_SYSTEM_SINK_CAPTURE (raw S16 stereo) and its rate in
// ORDWYN_TEST_SYSTEM_SINK_RATE (48000 when unset).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/FilePlayer.h"
#include "tests/support/ToneAnalysis.h"

using namespace std::chrono_literals;

namespace {

// A stereo sine as a 16-bit WAV file.
void WriteTone(const std::string& path, double hz, double seconds, double amplitude, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(size_t(seconds * rate) * 2);
  for (size_t i = 0; i < samples.size() / 2; ++i)
    samples[2 * i] = samples[2 * i + 1] =
        float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  sf_writef_float(file, samples.data(), sf_count_t(samples.size() / 2));
  sf_close(file);
}

// Returns once the file has kept its size for `still`, or after `limit`.
void WaitUntilStill(const std::string& path, std::chrono::milliseconds still,
                    std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
    const auto now = std::filesystem::file_size(path, error);
    if (now != size) {
      size = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      return;
    }
  }
}

}  // namespace

TEST(SystemSink, TheDeviceListStartsWithTheDefaultAndIdentifiesEachDeviceByItsName) {
  const auto list = EnumerateAudioDevices();
  ASSERT_FALSE(list.empty());
  ASSERT_LE(list.size(), size_t(MaxAudioDevices));
  const AudioDeviceInfo byDefault = DefaultAudioDevice();
  EXPECT_EQ(list[0].name, byDefault.name);
  EXPECT_EQ(list[0].pcmName, "default");
  EXPECT_EQ(list[0].idText, "0");
  for (size_t i = 1; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].pcmName);
    EXPECT_FALSE(list[i].name.empty());
    EXPECT_EQ(list[i].name.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(list[i].pcmName, "default");
    EXPECT_EQ(list[i].idText, DeviceIdText(list[i].pcmName));
  }
  // The ID text is the same for the same name, everywhere.
  EXPECT_EQ(DeviceIdText(""), "2166136261");
  EXPECT_EQ(DeviceIdText("{0.0.0.00000000}.{a}"), DeviceIdText("{0.0.0.00000000}.{a}"));
  EXPECT_NE(DeviceIdText("{0.0.0.00000000}.{a}"), DeviceIdText("{0.0.0.00000000}.{b}"));
}

TEST(SystemSink, AToneOnTheDefaultDeviceReachesTheSystemOutputIntact) {
  const char* capture = std::getenv("ORDWYN_TEST_SYSTEM_SINK_CAPTURE");
  if (!capture) GTEST_SKIP() << "no capture of the system output set up";
  const char* rateText = std::getenv("ORDWYN_TEST_SYSTEM_SINK_RATE");
  const int captureRate = rateText ? std::atoi(rateText) : 48000;
  const auto folder = std::filesystem::temp_directory_path() / "ordwyn-system-sink-test";
  std::filesystem::create_directories(folder);
  const std::string wav = (folder / "tone.wav").string();
  WriteTone(wav, 440, 1.5, 0.4, 44100);

  AudioEngine::Instance().SetSinkForTests("system");
  // Released soon after the tone, so that the capture ends soon too.
  AudioEngine::Instance().SetDeviceTimingForTests(500, 0);
  {
    WavFileInput input;
    input.SetFileName(wav);
    FilePlayer player;
    player.SetDeviceNumber(-1);
    player.SetInput(&input);
    ASSERT_EQ(player.Run(), AudioError::None);
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (player.Status() == OutputStatus::Playing && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(player.Status(), OutputStatus::Idle);
  }
  // The device stays open a while after the last source, playing out its
  // queue; the capture is complete once it stops growing.
  WaitUntilStill(capture, 500ms, 10s);
  AudioEngine::Instance().SetSinkForTests("");
  AudioEngine::Instance().SetDeviceTimingForTests(0, 0);

  const AudioClip heard = ReadRawS16Clip(capture, captureRate, 2);
  const auto mono = MonoSamples(heard);
  const SoundSpan span = FindSound(mono, captureRate);
  // The end of the last device queue may stay behind in the system's mixer.
  EXPECT_NEAR(span.sounding, 1.5, 0.15);
  EXPECT_NEAR(DominantFrequency(mono, captureRate), 440.0, 3.0);
  // Same level as the file on both channels, measured where it sounds: no
  // gain, no clipping, no channel lost on the way.
  for (int channel : {0, 1}) {
    const auto samples = ChannelSamples(heard, channel);
    const auto from = samples.begin() + std::ptrdiff_t(span.start * captureRate);
    const auto to = samples.begin() + std::ptrdiff_t(span.end * captureRate);
    ASSERT_TRUE(from < to && to <= samples.end());
    EXPECT_NEAR(ToneAmplitude(std::vector<float>(from, to), captureRate, 440.0), 0.4, 0.03)
        << "channel " << channel;
  }
  std::filesystem::remove_all(folder);
}

// What a write hands the output is queued whole from the first write on,
// also where the output converts the rate and its resampler holds the first
// few ms back: the device thread reads an output whose queue stays empty
// after a write as one that ran dry, and reopens it deeper, throwing away
// what it held (the first words of a call). After a drop the same.
TEST(SystemSink, TheFirstWriteIsQueuedWhole) {
  if (!std::getenv("ORDWYN_TEST_SYSTEM_SINK_CAPTURE"))
    GTEST_SKIP() << "no capture of the system output set up";
  auto sink = MakeSystemSink("default");
  // A rate other than the usual mix rate (48 kHz), so that it converts.
  constexpr int rate = 44100, frames = rate / 50;
  ASSERT_EQ(sink->Open(rate, 60), AudioError::None);
  if (!sink->HasOwnClock()) GTEST_SKIP() << "this output takes its audio at once";
  std::vector<int16_t> tone(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i)
    tone[size_t(i) * 2] = tone[size_t(i) * 2 + 1] =
        int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * i / rate));
  const std::atomic<bool> stop{false};
  for (const char* when : {"after the open", "after a drop"}) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(sink->Write(tone.data(), frames, stop));
    // Not yet played out: the output started on it a moment ago (its first
    // 10 ms period) at most.
    EXPECT_GE(sink->QueuedFrames(), frames / 2);
    sink->Drop();
  }
  sink->Close();
}
