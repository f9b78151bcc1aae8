// What the server's play commands sound like: the daemon renders into WAV files.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "control/ControlProtocol.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;

namespace {
// Builds the frame that announces a file by name and byte count, e.g. AudioFile("a.wav", 10)
// yields <DATA STATUS="AUDIOFILE" FILENAME="a.wav" FILESIZE="10">.
std::string AudioFile(const std::string& name, size_t size) {
  return R"(<DATA STATUS="AUDIOFILE" FILENAME=")" + name + R"(" FILESIZE=")" +
         std::to_string(size) + R"(">)";
}

// Each instance has its own folder, its own fake server and a daemon rendering to WAV files, so
// tests share nothing.
struct RenderingDaemon {
  TempDir dir;
  FakeServer server;
  std::unique_ptr<Daemon> daemon;
  RenderingDaemon() {
    // Real-time audio and RTP are off so only the TCP control link to the fake server is active.
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(server.Port())},
                                   {"RealTimeAudio", "0"},
                                   {"EnableRTP", "0"}});
    // The sounds folder must exist before start: streamed files are stored there and local files
    // are looked up there.
    fs::create_directories(dir.file("sounds"));
    fs::create_directories(dir.file("audio"));
    // The sink setting makes the daemon write each device's output as a WAV file under audio/,
    // which Rendered reads back.
    daemon = std::make_unique<Daemon>(
        dir.path(),
        std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("audio")}});
    daemon->Start();
  }
  // Everything rendered on the default device so far.
  AudioClip Rendered() const { return ReadWavClip(dir.file("audio/device0.wav")); }
};
}  // namespace

TEST(Playback, StreamedFileIsStoredThenPlayedToItsEnd) {
  RenderingDaemon d;
  std::string mp3 = d.dir.file("tone.mp3");
  WriteSineMp3(mp3, {660.0, 1.5});
  auto bytes = ReadBinaryFile(mp3);
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  d.server.Send(AudioFile("chime.mp3", bytes.size()));
  ASSERT_TRUE(d.daemon->WaitForLog("TCP: Streaming file from server: chime.mp3", 10s));
  // The bytes go out in roughly three pieces to show a file split across sends is joined; for 10
  // bytes the step is 3, giving 3, 3, 3 and then 1, the last clipped by std::min.
  size_t third = bytes.size() / 3;
  for (size_t off = 0; off < bytes.size(); off += third)
    d.server.Send(
        std::string(bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + third)));
  // One more frame after the file's bytes; output start is awaited only after it.
  d.server.Send(R"(<DATA STATUS="TEXT">)");
  ASSERT_TRUE(d.daemon->WaitForLog("ClientThread: Audio output started", 10s))
      << d.daemon->LogText();
  EXPECT_EQ(ReadBinaryFile(d.dir.file("sounds/chime.mp3")), bytes);
  // Waits past the 1.5 s tone so the WAV holds the whole sound before it is read.
  std::this_thread::sleep_for(3s);
  AudioClip clip = d.Rendered();
  auto mono = MonoSamples(clip);
  EXPECT_NEAR(DominantFrequency(mono, clip.rate), 660.0, 5.0);
  SoundSpan span = FindSound(mono, clip.rate);
  EXPECT_NEAR(span.sounding, 1.5, 0.25);
  EXPECT_EQ(d.daemon->Stop(), 0);
}

TEST(Playback, StopCutsALocalFileShort) {
  RenderingDaemon d;
  std::string wav = d.dir.file("sounds/long.wav");
  WriteSineWav(wav, {440.0, 6.0});
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  // The announced size is taken from the file already in sounds/, so the daemon plays it without a
  // stream.
  d.server.Send(AudioFile("long.wav", fs::file_size(wav)));
  ASSERT_TRUE(d.daemon->WaitForLog("ClientThread: Audio output started", 10s))
      << d.daemon->LogText();
  EXPECT_TRUE(d.daemon->WaitForLog("TCP: Playing local file: long.wav", 1s));
  std::this_thread::sleep_for(1500ms);
  d.server.Send(R"(<DATA STATUS="STOP">)");
  // If the stop were ignored, about 4 s (1.5 + 2.5) would have sounded by the read, above the 3.5
  // s bound.
  std::this_thread::sleep_for(2500ms);
  AudioClip clip = d.Rendered();
  auto mono = MonoSamples(clip);
  EXPECT_NEAR(DominantFrequency(mono, clip.rate), 440.0, 5.0);
  SoundSpan span = FindSound(mono, clip.rate);
  // About 1.5 s played before the stop; the file is 6 s long.
  EXPECT_GT(span.sounding, 0.8);
  EXPECT_LT(span.sounding, 3.5);
  EXPECT_EQ(d.daemon->Stop(), 0);
}
