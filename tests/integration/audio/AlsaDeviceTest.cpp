// The real ALSA path: hinted `file` PCMs from a per-process configuration,
// listed, found by name and played into their files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/FilePlayer.h"
#include "platform/audio/LiveStream.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/ToneAnalysis.h"

namespace {

using namespace std::chrono_literals;

// Defines two PCMs: `name`, a plug that converts to S16 stereo at 44100 Hz, and `name`file, which
// writes that data raw into `file` and sends the sound itself to null. The hint is added only for
// a non-empty description.
std::string FilePcm(const std::string& name, const std::string& file, const std::string& desc) {
  std::string hint = desc.empty() ? "" : " hint { show on; description \"" + desc + "\" }";
  return "pcm." + name + " { type plug; slave { pcm \"" + name +
         "file\"; format S16_LE; rate 44100; " + "channels 2 }" + hint + " }\npcm." + name +
         "file { type file; slave.pcm \"null\"; file \"" + file +
         "\"; format \"raw\"; perm 0644 }\n";
}

// ALSA reads its configuration once per process, so it is written and
// pointed at before any test (and any ALSA call) runs.
class AlsaConfig : public ::testing::Environment {
 public:
  // Built during static initialization through the registration at 329. The configuration file and
  // XDG_CONFIG_HOME are therefore in place before main starts any test.
  AlsaConfig() {
    std::filesystem::create_directories(dir.file("alsa"));
    // The default device is also a file PCM, writing into default.raw, so playing on it needs no
    // sound hardware.
    std::string rc =
        "pcm.!default { type plug; slave { pcm \"deffile\"; format S16_LE; rate 44100; "
        "channels 2 } }\npcm.deffile { type file; slave.pcm \"null\"; file \"" +
        dir.file("default.raw") + "\"; format \"raw\"; perm 0644 }\n";
    rc += FilePcm("sinkA", dir.file("a.raw"), "Test Sink A|IOIDOutput");
    rc += FilePcm("sinkB", dir.file("b.raw"), "Test Sink B\nSecond line|IOIDOutput");
    rc += FilePcm("plainC", dir.file("c.raw"), "");  // no description: not offered
    rc += FilePcm("micD", dir.file("d.raw"), "Test Mic D|IOIDInput");
    // A hinted output whose slave is a hardware PCM; the last test expects opening it to fail with
    // a driver error.
    rc +=
        "pcm.broken { type plug; slave.pcm \"hw:9,0\"; hint { show on; description \"Broken "
        "Sink|IOIDOutput\" } }\n";
    WriteTextFile(dir.file("alsa/asoundrc"), rc);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // Cleared so that a value inherited from the caller's environment is not seen by the tests.
    unsetenv("ORDWYN_AUDIO_SINK");
  }
  TempDir dir;
};
// gtest takes ownership of the environment. The raw pointer is kept only so the tests can reach
// its dir.
AlsaConfig* config = static_cast<AlsaConfig*>(::testing::AddGlobalTestEnvironment(new AlsaConfig));

// Index in the enumeration, or -1 when the name is absent. The tests use it as the device number,
// where index 0 is the Default entry.
int Position(const std::string& name) {
  const auto list = EnumerateAudioDevices();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return int(i);
  return -1;
}

// The raw file holds S16 stereo at 44100 Hz, which is 4 bytes per frame: 176400 bytes gives 1.0 s.
// A missing file gives 0.
double RawSeconds(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0.0 : double(size) / 4 / 44100;
}

TEST(AlsaDevices, HintedPlaybackPcmsAreListedByDescription) {
  const auto list = EnumerateAudioDevices();
  // At least the Default entry and the two hinted sinks.
  ASSERT_GE(list.size(), 3u);
  EXPECT_LE(list.size(), size_t(MaxAudioDevices));
  EXPECT_EQ(list[0].name, "Default");
  EXPECT_EQ(list[0].pcmName, "default");
  EXPECT_EQ(list[0].idText, "0");
  // The two lines of sinkB's description come back joined by ", ".
  const int a = Position("Test Sink A"), b = Position("Test Sink B, Second line");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);  // ALSA's order, which follows the configuration
  EXPECT_EQ(list[size_t(a)].pcmName, "sinkA");
  EXPECT_EQ(list[size_t(b)].pcmName, "sinkB");
  EXPECT_EQ(list[size_t(a)].idText, "2703426153");  // FNV-1a of "sinkA": stable everywhere
  EXPECT_NE(list[size_t(a)].idText, list[size_t(b)].idText);
  for (const auto& d : list) {
    EXPECT_NE(d.pcmName, "plainC");
    EXPECT_NE(d.pcmName, "micD");
    EXPECT_EQ(d.name.find('\n'), std::string::npos);
  }
}

TEST(AlsaDevices, FoundByNameAndPlayedIntoItsFileInRealTime) {
  // Points the program's folder at the test's temporary directory.
  Settings.AppFolder = config->dir.path() + "/";
  Settings.SoundDeviceName = "Test Sink A";
  const int32_t position = FindSoundDevice("Test Sink A", true);
  ASSERT_GT(position, 0);
  InitSoundOutput();
  // InitSoundOutput must settle on the same position that the lookup by name returned.
  ASSERT_EQ(Settings.SoundDevice.load(), position);
  ASSERT_TRUE(AudioOutput::IsOpen());

  const std::string mp3 = config->dir.file("tone.mp3");
  WriteSineMp3(mp3, {1000, 1.0, 44100, 2});
  struct Feed {
    std::vector<uint8_t> data;
    size_t pos = 0;
  } feed{ReadBinaryFile(mp3)};
  // Hands out at most len bytes from the in-memory MP3 and returns 0 once all bytes are given.
  const auto read = [&feed](uint8_t* buf, std::size_t len) {
    const size_t n = std::min<size_t>(len, feed.data.size() - feed.pos);
    std::memcpy(buf, feed.data.data() + feed.pos, n);
    feed.pos += n;
    return n;
  };
  AudioError error = AudioError::None;
  auto s = LiveStream::Create(read, error);
  ASSERT_TRUE(s);
  const auto played = std::chrono::steady_clock::now();
  ASSERT_EQ(s->Play(), AudioError::None);
  // Allows 10 s for a 1 s tone.
  ASSERT_TRUE(WaitUntil([&] { return s->State() == StreamState::Stopped; }, 10s));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
  s.reset();
  std::this_thread::sleep_for(300ms);
  FreeSoundOutput();
  // The device is opened for the stream and written only while it plays.
  // The file plugin takes data at once; the file's length shows the engine
  // kept real-time pace by itself.
  const double written = RawSeconds(config->dir.file("a.raw"));
  // The file plugin takes data as soon as it is written. If the engine wrote faster than real
  // time, the wall time would fall short of the file's length by more than the tolerance.
  EXPECT_NEAR(written, wall, 0.3);
  const auto mono = MonoSamples(ReadRawS16Clip(config->dir.file("a.raw"), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 1000.0, 3.0);
  EXPECT_NEAR(FindSound(mono, 44100).Length(), 1.0, 0.06);
  // Nothing reached sinkB: the output went only to the device chosen by name.
  EXPECT_EQ(RawSeconds(config->dir.file("b.raw")), 0.0);
}

TEST(AlsaDevices, FileOutputPlaysOnItsOwnDevice) {
  const std::string wav = config->dir.file("tone.wav");
  // A 22050 Hz mono source. The plug converts it, so b.raw is read back as 44100 Hz stereo.
  WriteSineWav(wav, {600, 0.6, 22050, 1});
  WavFileInput in;
  in.SetFileName(wav);
  FilePlayer out;
  out.SetDeviceNumber(Position("Test Sink B, Second line"));
  out.SetInput(&in);
  out.Run();
  ASSERT_TRUE(WaitUntil([&] { return out.Status() == OutputStatus::Idle; }, 10s));
  // The previous test found b.raw empty, so what it holds now is this tone.
  const auto mono = MonoSamples(ReadRawS16Clip(config->dir.file("b.raw"), 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 600.0, 3.0);
  EXPECT_NEAR(FindSound(mono, 44100).Length(), 0.6, 0.06);
}

TEST(AlsaDevices, DeviceThatCannotOpenFailsInitAndPlaysNothing) {
  const int broken = Position("Broken Sink");
  ASSERT_GT(broken, 0);
  AudioError error = AudioError::None;
  EXPECT_EQ(AudioOutput::Open(broken, 44100, error), nullptr);
  EXPECT_EQ(error, AudioError::Driver);
  EXPECT_FALSE(AudioOutput::IsOpen());
  WavFileInput in;
  in.SetFileName(config->dir.file("tone.wav"));
  // The WAV is written before Run, so the failure below can only come from opening the device, not
  // from a missing input.
  WriteSineWav(in.FileName(), {600, 0.3});
  FilePlayer out;
  out.SetDeviceNumber(broken);
  out.SetInput(&in);
  EXPECT_EQ(out.Run(), AudioError::Driver);
  // Even after Run returns the driver error, the player must settle back to Idle.
  EXPECT_TRUE(WaitUntil([&] { return out.Status() == OutputStatus::Idle; }, 3s));
  // The default device of this configuration still works.
  EXPECT_NE(AudioOutput::Open(-1, 44100, error), nullptr);
}

}  // namespace
