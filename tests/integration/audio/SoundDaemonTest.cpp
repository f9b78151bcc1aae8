// The real daemon on ALSA `file` devices: a device that is missing at start
// and appears later, a device released when idle, STOP heard at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A daemon whose default device is an ALSA `file` PCM writing `raw` (raw S16
// stereo at 44100 Hz), live audio on `realtime`.
struct FileDeviceDaemon {
  TempDir dir;
  FakeServer server;
  uint16_t realtime = FreeUdpPort();
  std::string raw;
  std::unique_ptr<Daemon> daemon;

  explicit FileDeviceDaemon(const std::string& rawName = "default.raw") : raw(dir.file(rawName)) {
    fs::create_directories(dir.file("xdg/alsa"));
    fs::create_directories(dir.file("sounds"));
    WriteTextFile(dir.file("xdg/alsa/asoundrc"),
                  "pcm.!default { type plug; slave { pcm \"deffile\"; format S16_LE; rate 44100; "
                  "channels 2 } }\n"
                  "pcm.deffile { type file; slave.pcm \"null\"; file \"" +
                      raw + "\"; format \"raw\"; perm 0644 }\n");
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(server.Port())},
                                   {"RealTimeAudio", "1"},
                                   {"RealTimePort", std::to_string(realtime)},
                                   {"IntercomPort", std::to_string(FreeUdpPort())},
                                   {"EnableRTP", "0"}});
    daemon = std::make_unique<Daemon>(
        dir.path(), std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "alsa"},
                                                       {"XDG_CONFIG_HOME", dir.file("xdg")}});
    daemon->Start();
  }
  void SendMp3(const std::string& mp3, const std::string& seq) const {
    auto r = RunProcess(
        {TOLVANESEND_BIN, "mp3", mp3, "127.0.0.1:" + std::to_string(realtime), "--seq", seq}, {},
        60s);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // Whether the daemon holds the device's file open.
  bool HoldsDevice() const {
    std::error_code ec;
    for (const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd", ec)) {
      std::error_code rec;
      if (fs::read_symlink(fd.path(), rec).string() == raw) return true;
    }
    return false;
  }
  double RawSeconds() const {
    std::error_code ec;
    const auto size = fs::file_size(raw, ec);
    return ec ? 0.0 : double(size) / 4 / 44100;
  }
};

TEST(SoundDaemon, DeviceMissingAtStartIsUsedOnceItAppearsWithOneLineEachWay) {
  // The file plugin cannot write into a folder that does not exist yet.
  FileDeviceDaemon d("later/default.raw");
  MakeToneMp3(d.dir.file("tone.mp3"), 440, 1.0);
  ASSERT_TRUE(d.daemon->WaitForLog("Unable to initialize sound card: Driver error", 10s))
      << d.daemon->LogText();
  ASSERT_TRUE(d.daemon->WaitForLog("Sound device unusable: Default: Driver error", 2s))
      << d.daemon->LogText();
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));

  // A burst now cannot play; the receiver says so and stays.
  d.SendMp3(d.dir.file("tone.mp3"), "1");
  ASSERT_TRUE(d.daemon->WaitForLog("Could not create BASS stream: 8", 5s)) << d.daemon->LogText();
  // Nor can a file: said so, not reported as started.
  WriteSineWav(d.dir.file("sounds/chime.wav"), {660.0, 0.5});
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  d.server.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="chime.wav" FILESIZE=")" +
                std::to_string(fs::file_size(d.dir.file("sounds/chime.wav"))) + R"(">)");
  ASSERT_TRUE(d.daemon->WaitForLog("ClientThread: Unable to start audio output: Driver error", 5s))
      << d.daemon->LogText();
  EXPECT_EQ(d.daemon->CountInLog("ClientThread: Audio output started"), 0);
  std::this_thread::sleep_for(3500ms);  // the quiet retries go on meanwhile

  fs::create_directories(d.dir.file("later"));
  ASSERT_TRUE(d.daemon->WaitForLog("Sound device available again: Default", 8s))
      << d.daemon->LogText();
  d.SendMp3(d.dir.file("tone.mp3"), "500");
  ASSERT_TRUE(d.daemon->WaitForLog("Playing UDP Audio", 5s, 2)) << d.daemon->LogText();
  std::this_thread::sleep_for(2500ms);  // the burst ends about a second after the sender
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));

  const std::string log = d.daemon->LogText();
  EXPECT_EQ(CountOccurrences(log, "Sound device "), 2) << log;
  EXPECT_EQ(CountOccurrences(log, "Unable to initialize sound card: "), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Unable to find sound device: "), 2)
      << log;  // init, and the file's lookup
  const auto mono = MonoSamples(ReadRawS16Clip(d.raw, 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 440, 5);
  EXPECT_NEAR(FindSound(mono, 44100).Length(), 1.0, 0.15);
}

TEST(SoundDaemon, DeviceIsHeldOnlyWhilePlayingAndNothingIsWrittenWhenIdle) {
  FileDeviceDaemon d;
  MakeToneMp3(d.dir.file("tone.mp3"), 550, 1.0);
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  // Checked at start and let go again.
  EXPECT_FALSE(d.HoldsDevice());
  d.SendMp3(d.dir.file("tone.mp3"), "1");
  ASSERT_TRUE(d.daemon->WaitForLog("Playing UDP Audio", 5s));
  EXPECT_TRUE(WaitUntil([&] { return d.HoldsDevice(); }, 3s));
  // The burst ends about a second after the sender; the device goes about
  // five seconds later.
  const auto sent = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !d.HoldsDevice(); }, 15s));
  EXPECT_GT(Clock::now() - sent, 4s);
  const double size = d.RawSeconds();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d.RawSeconds(), size);
  EXPECT_FALSE(d.HoldsDevice());
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto mono = MonoSamples(ReadRawS16Clip(d.raw, 44100, 2));
  EXPECT_NEAR(DominantFrequency(mono, 44100), 550, 5);
  // Written only while the stream played: the tone, the second the stream
  // waits for more, little else.
  EXPECT_LT(size, 3.0);
}

TEST(SoundDaemon, ServerStopSilencesAPlayingFileAtOnce) {
  FileDeviceDaemon d;
  const std::string wav = d.dir.file("sounds/long.wav");
  WriteSineWav(wav, {440.0, 6.0});
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  d.server.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="long.wav" FILESIZE=")" +
                std::to_string(fs::file_size(wav)) + R"(">)");
  ASSERT_TRUE(d.daemon->WaitForLog("ClientThread: Audio output started", 10s))
      << d.daemon->LogText();
  ASSERT_TRUE(WaitUntil([&] { return d.RawSeconds() > 1.0; }, 5s));
  // The file device takes audio as it is played, so its length at the STOP
  // is where the STOP falls in the recording.
  const double atStop = d.RawSeconds();
  d.server.Send(R"(<DATA STATUS="STOP">)");
  std::this_thread::sleep_for(1500ms);
  const auto mono = MonoSamples(ReadRawS16Clip(d.raw, 44100, 2));
  const SoundSpan span = FindSound(mono, 44100);
  const double after = span.end - atStop;
  std::printf("STOP -> silence on an ALSA file device: %.0f ms\n", after * 1000);
  EXPECT_LT(after, 0.25);
  EXPECT_GT(span.sounding, 0.9);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
}

}  // namespace
