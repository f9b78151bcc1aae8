// The real daemon playing through ALSA's `pulse` plugin into a PulseAudio
// server of the test's own, its null sink's monitor recorded and timed: what a
// desktop user hears, with the sound server's own pace and buffering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/PulseServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBuffers = 12000;
// Buffers bytes of 128 kbit/s MP3 gather before a burst starts to play.
constexpr double kPrebufferSeconds = kBuffers / 16000.0;

struct PulseRig {
  TempDir dir;
  PulseServer pulse;
  FakeServer server;
  LivePorts ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  std::unique_ptr<MonitorCapture> capture;
  std::unique_ptr<Daemon> daemon;

  explicit PulseRig(bool soundServerFirst = true,
                    SoundServerKind kind = SoundServerKind::PulseAudio)
      : pulse(dir.file("pulse"), kind) {
    fs::create_directories(dir.file("sounds"));
    if (soundServerFirst) StartSoundServer();
    daemon = MakePulseDaemon(pulse, dir.path(), server.Port(), ports, kBuffers);
    daemon->Start();
  }
  ~PulseRig() {
    if (daemon->Running()) {
      EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));
    }
  }
  void StartSoundServer() {
    pulse.Start();
    capture = std::make_unique<MonitorCapture>(pulse);
    ASSERT_TRUE(capture->WaitForData(10s));
  }
  bool Ready() {
    if (!daemon->WaitForLog("UDP Thread - Server activated", 10s, 6) ||
        !server.WaitConnections(1, 10s))
      return false;
    // The receivers' first cycle lowers Buffers until the settings file is
    // read again (four times a second).
    std::this_thread::sleep_for(1500ms);
    return true;
  }
  SendTarget RealTime() const { return {"127.0.0.1", ports.realtime}; }
  void PlayLocalFile(const std::string& name) {
    server.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME=")" + name + R"(" FILESIZE=")" +
                std::to_string(fs::file_size(dir.file("sounds/" + name))) + R"(">)");
  }
  bool WaitSoundThenQuiet(size_t from, std::chrono::milliseconds timeout,
                          double quiet = 1.0) const {
    return capture->WaitSoundThenQuiet(from, timeout, quiet);
  }
  bool WaitSound(size_t from, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return !capture->Spans(from).empty(); }, timeout);
  }
  Clock::time_point OnsetTime(size_t from) const {
    return capture->TimeOf(double(from) +
                           capture->Spans(from).front().start * MonitorCapture::kRate);
  }
};

struct ToneCase {
  const char* name;
  bool live;  // a live burst on the real-time port, or a server AUDIOFILE from sounds/
  double frequency;
  double seconds;
  bool afterBurst = false;  // a live burst of another tone has just ended
  SoundServerKind server = SoundServerKind::PulseAudio;
  friend void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }
};

class PulseTone : public ::testing::TestWithParam<ToneCase> {};

// The tone sounds once, without a gap, at its own pitch and for its own
// length: the sound server takes it at the right pace.
TEST_P(PulseTone, SoundsAtItsPitchForItsLength) {
  const ToneCase& c = GetParam();
  PulseRig rig(true, c.server);
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  if (c.afterBurst) {
    MakeToneMp3(rig.dir.file("before.mp3"), 300, 1.0);
    const size_t before = rig.capture->Frames();
    PacedMp3Send(rig.dir.file("before.mp3"), rig.RealTime()).Wait();
    ASSERT_TRUE(rig.WaitSoundThenQuiet(before, 10s)) << rig.daemon->LogText();
  }
  const size_t from = rig.capture->Frames();
  if (c.live) {
    MakeToneMp3(rig.dir.file("tone.mp3"), int(c.frequency), c.seconds);
    PacedMp3Send(rig.dir.file("tone.mp3"), rig.RealTime()).Wait();
  } else {
    WriteSineMp3(rig.dir.file("sounds/tone.mp3"), {c.frequency, c.seconds, 44100, 2, 0.5});
    rig.PlayLocalFile("tone.mp3");
  }
  ASSERT_TRUE(rig.WaitSoundThenQuiet(from, std::chrono::milliseconds(int(c.seconds * 1000)) + 10s))
      << rig.daemon->LogText();
  const auto spans = rig.capture->Spans(from);
  std::string pieces;
  for (const auto& span : spans)
    pieces += " " + std::to_string(span.start) + "-" + std::to_string(span.end);
  ASSERT_EQ(spans.size(), 1u) << "the tone broke into pieces (s):" << pieces;
  EXPECT_NEAR(spans.front().Length(), c.seconds, 0.2);
  auto mono = MonoSamples(rig.capture->Clip());
  mono.erase(mono.begin(), mono.begin() + long(from));
  EXPECT_NEAR(DominantFrequency(mono, MonitorCapture::kRate), c.frequency, 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, PulseTone,
    // A 20 s burst: no gap and no drift over a whole announcement.
    ::testing::Values(
        ToneCase{"LiveBurst", true, 440, 20.0}, ToneCase{"ServerAudioFile", false, 660, 3.0},
        ToneCase{"ServerAudioFileAfterALiveBurst", false, 660, 3.0, true},
        ToneCase{"LiveBurstOnPipeWire", true, 440, 4.0, false, SoundServerKind::PipeWire},
        ToneCase{"ServerAudioFileOnPipeWire", false, 660, 3.0, false, SoundServerKind::PipeWire}),
    [](const auto& info) { return std::string(info.param.name); });

// A tone in a live stream sounds no later than the prebuffer after the
// datagram that carries it, with a wide margin for a busy machine (the
// figure itself is measured by bench/sound_latency).
TEST(PulseDaemon, LiveToneSoundsSoonAfterItsDatagram) {
  PulseRig rig;
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  const auto tones = WriteTonePulsesMp3(rig.dir.file("pulses.mp3"), 1000, 6, 1.0, 0.3, 0.2);
  const size_t from = rig.capture->Frames();
  PacedMp3Send send(rig.dir.file("pulses.mp3"), rig.RealTime());
  send.Wait();
  ASSERT_TRUE(rig.WaitSoundThenQuiet(from, 10s, 1.5)) << rig.daemon->LogText();
  const auto latencies = ToneLatencies(*rig.capture, from, tones, send);
  std::string figures;
  for (double l : latencies) figures += " " + std::to_string(l);
  for (double l : latencies) EXPECT_FALSE(std::isnan(l)) << "a tone was not heard;" << figures;
  EXPECT_LE(Median(latencies), kPrebufferSeconds + 0.25) << "latencies in s:" << figures;
  // Each tone as late as the first: the stream does not fall behind as it plays.
  const auto [early, late] = std::minmax_element(latencies.begin(), latencies.end());
  EXPECT_LT(*late - *early, 0.3) << "latencies in s:" << figures;
}

// A burst that begins after seconds without a change anywhere, while the
// main loop sleeps, still gathers the stored Buffers before it plays, not
// the 3000 bytes each burst's wait starts from: the receiver's wait asks for
// the settings read that brings them.
TEST(PulseDaemon, ABurstAfterAQuietStretchGathersTheStoredBuffers) {
  PulseRig rig;
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  const auto tones = WriteTonePulsesMp3(rig.dir.file("pulses.mp3"), 1000, 2, 1.0, 0.3, 0.2);
  for (int burst = 0; burst < 2; ++burst) {
    // Longer than the loop takes to trust the settings file and go to sleep.
    std::this_thread::sleep_for(5s);
    const size_t from = rig.capture->Frames();
    Mp3SendOptions options;
    options.firstSequence = uint16_t(1 + burst * 2000);  // the receiver skips numbers it has had
    PacedMp3Send send(rig.dir.file("pulses.mp3"), rig.RealTime(), options);
    send.Wait();
    ASSERT_TRUE(rig.WaitSoundThenQuiet(from, 10s, 1.5)) << rig.daemon->LogText();
    const auto latencies = ToneLatencies(*rig.capture, from, tones, send);
    ASSERT_FALSE(std::isnan(latencies.front())) << "burst " << burst;
    // 3000 bytes would be under 0.2 s.
    EXPECT_GT(latencies.front(), kPrebufferSeconds - 0.2) << "burst " << burst;
    EXPECT_LE(latencies.front(), kPrebufferSeconds + 0.25) << "burst " << burst;
  }
}

// A server STOP silences a file that had seconds left to play.
TEST(PulseDaemon, StopSilencesAPlayingFile) {
  PulseRig rig;
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  WriteSineWav(rig.dir.file("sounds/long.wav"), {440.0, 8.0, 44100, 2, 0.5});
  const size_t from = rig.capture->Frames();
  rig.PlayLocalFile("long.wav");
  ASSERT_TRUE(rig.WaitSound(from, 10s)) << rig.daemon->LogText();
  std::this_thread::sleep_for(1s);
  const auto stop = Clock::now();
  rig.server.Send(R"(<DATA STATUS="STOP">)");
  std::this_thread::sleep_for(2s);
  const auto spans = rig.capture->Spans(from);
  ASSERT_FALSE(spans.empty());
  const auto end = rig.capture->TimeOf(double(from) + spans.back().end * MonitorCapture::kRate);
  EXPECT_GT(SecondsBetween(stop, end), -0.1) << "the file fell silent before STOP";
  EXPECT_LT(SecondsBetween(stop, end), 0.5) << "sound went on after STOP";
  EXPECT_LT(spans.back().end - spans.front().start, 4.0);
}

// The sound server dies in the middle of a live stream and comes back on the
// same socket: the stream is heard again within 5 s, and the log says once
// that the device was lost and once that it is back.
TEST(PulseDaemon, SoundServerRestartedMidStreamIsPlayedAgain) {
  PulseRig rig;
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  MakeToneMp3(rig.dir.file("long.mp3"), 440, 14.0);
  PacedMp3Send send(rig.dir.file("long.mp3"), rig.RealTime());
  ASSERT_TRUE(rig.WaitSound(0, 5s)) << rig.daemon->LogText();
  std::this_thread::sleep_for(1s);
  rig.capture.reset();
  rig.pulse.Kill();
  std::this_thread::sleep_for(1500ms);
  const auto restart = Clock::now();
  rig.StartSoundServer();
  ASSERT_TRUE(rig.WaitSound(0, 8s)) << rig.daemon->LogText();
  EXPECT_LE(SecondsBetween(restart, rig.OnsetTime(0)), 5.0);
  send.Wait();
  EXPECT_TRUE(rig.WaitSoundThenQuiet(0, 10s));
  EXPECT_EQ(rig.daemon->CountInLog("Sound device "), 2) << rig.daemon->LogText();
}

// No sound server when the daemon starts: the library's initialisation fails
// as logged, and once the server is there the next burst plays.
TEST(PulseDaemon, SoundServerStartedAfterTheDaemonPlaysTheNextBurst) {
  PulseRig rig(false);
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  EXPECT_TRUE(rig.daemon->WaitForLog("Unable to initialize sound card: ", 5s))
      << rig.daemon->LogText();
  rig.StartSoundServer();
  // Time for a device retry every few seconds.
  std::this_thread::sleep_for(6s);
  MakeToneMp3(rig.dir.file("tone.mp3"), 880, 2.0);
  const size_t from = rig.capture->Frames();
  PacedMp3Send(rig.dir.file("tone.mp3"), rig.RealTime()).Wait();
  ASSERT_TRUE(rig.WaitSoundThenQuiet(from, 10s)) << rig.daemon->LogText();
  EXPECT_NEAR(rig.capture->Spans(from).front().Length(), 2.0, 0.3);
}

// With no source the daemon holds no stream on the sound server (the card is
// free for others and the daemon costs nothing), and opens one again for the
// next burst.
TEST(PulseDaemon, DeviceIsReleasedWhenIdle) {
  PulseRig rig;
  ASSERT_TRUE(rig.Ready()) << rig.daemon->LogText();
  EXPECT_TRUE(WaitUntil([&] { return rig.pulse.SinkInputs().empty(); }, 12s))
      << "a stream open before any sound";
  MakeToneMp3(rig.dir.file("tone.mp3"), 440, 2.0);
  for (int burst = 0; burst < 2; ++burst) {
    const size_t from = rig.capture->Frames();
    Mp3SendOptions numbering;  // the receiver skips numbers it has had
    numbering.firstSequence = uint16_t(1 + burst * 1000);
    PacedMp3Send send(rig.dir.file("tone.mp3"), rig.RealTime(), numbering);
    EXPECT_TRUE(WaitUntil([&] { return !rig.pulse.SinkInputs().empty(); }, 5s))
        << "no stream while playing";
    send.Wait();
    ASSERT_TRUE(rig.WaitSoundThenQuiet(from, 10s)) << rig.daemon->LogText();
    // About 5 s after the source ended; generous for a busy machine.
    EXPECT_TRUE(WaitUntil([&] { return rig.pulse.SinkInputs().empty(); }, 12s))
        << "the stream stayed open";
  }
}

}  // namespace
