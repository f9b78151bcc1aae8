// The commissioning tool: its arguments, and a whole exchange with the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/ToneAnalysis.h"

namespace {

// Path to the tool, joined at compile time from the build's binary directory, so every test here
// runs the freshly built binary.
const std::string Sim = ORDWYN_BINARY_DIR "/tools/tolvanesim";

}  // namespace

// Each case runs the tool with its arguments alone, with no daemon around. It must exit non-zero
// and print the message after a "tolvanesim: " prefix. Messages are matched as substrings, so a
// case may give only the opening of a longer message. `--help` is the one run expected to exit
// with status 0.
TEST(Tolvanesim, BadArgumentsEndWithAMessageAndNonZeroStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--port", "abc"}, "the port must be a whole number from 0 to 65535, not \"abc\""},
      {{"--port", "70000"}, "the port must be a whole number"},
      {{"--port"}, "--port needs a value"},
      {{"--frame-size", "0"}, "the frame size must be"},
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"-c", "dance"}, "unknown command \"dance\""},
      {{"-c", "multicast start 239.1.1.1"}, "usage: multicast"},
      {{"-c", "welcome now"}, "usage: welcome"},
      {{"--bind", "localhost", "-q"}, "Not an IPv4 address: localhost"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Sim};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, {}, 10s);
    EXPECT_NE(r.status, 0) << c.message;
    // The message is searched for anywhere in the captured output, so it holds whether the tool
    // writes it to stdout or to stderr.
    EXPECT_NE(r.output.find("tolvanesim: " + c.message), std::string::npos) << r.output;
  }
  auto help = RunProcess({Sim, "--help"}, {}, 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: tolvanesim"), std::string::npos);
}

// The tool listens on `port` and the daemon connects to it as its server. The commands run in the
// order given: greet, read the client id, offer a file, probe multicast, send raw bytes and wait
// for a keep-alive. With `-f 1000`, the 5000-byte file goes out in 5000 / 1000 = 5 frames, and the
// test checks that count.
TEST(Tolvanesim, DrivesTheDaemonThroughIdentityAndAStreamedFile) {
  TempDir dir;
  const int port = FreeLoopbackPort();
  std::string content;
  // Multiplying by 31, an odd number, walks through all 256 byte values in every run of 256 bytes.
  // A byte that the transfer altered or dropped therefore shows up.
  for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 31);
  WriteTextFile(dir.file("offer.wav"), content);
  // RunProcess blocks until the tool exits, so the tool runs on another thread while the daemon
  // starts. `sim.get()` waits up to the 60 s limit.
  auto sim = std::async(std::launch::async, [&] {
    return RunProcess({Sim,
                       "-p",
                       std::to_string(port),
                       "-f",
                       "1000",
                       "-c",
                       "welcome",
                       "-c",
                       "expect CLIENTID",
                       "-c",
                       "audiofile " + dir.file("offer.wav") + " got.wav",
                       "-c",
                       "expect FILE",
                       "-c",
                       "multicast start 239.1.2.3 5000 80 1",
                       "-c",
                       "raw 00 00 00 03 61 62 63",
                       "-c",
                       "expect PING 15",
                       "-q"},
                      {}, 60s);
  });
  TempDir app;
  // The daemon is pointed at the tool's port, with RealTimeAudio and EnableRTP off so no live
  // receivers are bound.
  WriteSettingsFile(app.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(port)},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "0"}});
  Daemon daemon(app.path());
  daemon.Start();
  auto r = sim.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("client connected from 127.0.0.1:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("<- <DATA CLIENTID=\""), std::string::npos) << r.output;
  // The offer is first answered with FILE NOT FOUND, and only after that does the streamed
  // transfer follow.
  EXPECT_NE(r.output.find("<- <DATA RESPONSE=\"FILE NOT FOUND\">"), std::string::npos);
  EXPECT_NE(r.output.find("-> streamed 5000 bytes"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("in 5 frames"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("<- keep-alive"), std::string::npos) << r.output;
  EXPECT_TRUE(daemon.WaitForLog("ClientThread: Audio output started", 10s));
  // The daemon stores the received file under `sounds/` in its own folder, named after the second
  // `audiofile` argument.
  const std::string stored = ReadTextFile(app.file("sounds/got.wav"));
  EXPECT_EQ(stored.size(), content.size());
  // The bytes are compared with `==` so that a mismatch reports one line instead of printing the
  // binary contents.
  EXPECT_TRUE(stored == content) << "stored bytes differ from the file offered";
  EXPECT_EQ(daemon.Stop(), std::optional<int>(0));
}

TEST(Tolvanesim, AMissingExpectedFrameFailsTheRun) {
  const int port = FreeLoopbackPort();
  auto sim = std::async(std::launch::async, [&] {
    // The awaited frame never arrives, so the run must fail with status 1 and name the missing
    // frame.
    return RunProcess({Sim, "-p", std::to_string(port), "-c", "expect NEVER 1", "-q"}, {}, 30s);
  });
  TempDir app;
  WriteSettingsFile(app.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(port)},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "0"}});
  Daemon daemon(app.path());
  daemon.Start();
  auto r = sim.get();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("EXPECTED FRAME MISSING: NEVER"), std::string::npos) << r.output;
  // The stop status is not checked, because this test is only about the tool's exit status.
  daemon.Stop();
}

TEST(Tolvanesim, SendsLiveAnnouncementsTheDaemonPlays) {
  TempDir app;
  const int udp = FreeUdpPort(), rtp = FreeUdpPort(), port = FreeLoopbackPort();
  // Two tones of different pitch, one per live path, so each path's sound can be told apart in the
  // same recording.
  WriteSineMp3(app.file("tone.mp3"), {880.0, 2.0});
  WriteSineWav(app.file("speech.wav"), {440.0, 1.0, 8000});
  // The tool runs its commands once the client has connected.
  auto sim = std::async(std::launch::async, [&] {
    // The `ogg` command is expected to be refused with a message listing the formats `live`
    // accepts, while the other two commands still run.
    return RunProcess(
        {Sim, "-p", std::to_string(port), "-c",
         "live mp3 " + app.file("tone.mp3") + " 127.0.0.1 " + std::to_string(udp), "-c",
         "live mulaw " + app.file("speech.wav") + " 127.0.0.1 " + std::to_string(rtp), "-c",
         "live ogg x 127.0.0.1 1", "-q"},
        {}, 60s);
  });
  WriteSettingsFile(app.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(port)},
                                 {"RealTimeAudio", "1"},
                                 {"RealTimePort", std::to_string(udp)},
                                 {"IntercomPort", std::to_string(FreeUdpPort())},
                                 {"EnableRTP", "1"},
                                 {"RTPPort", std::to_string(rtp)}});
  std::filesystem::create_directories(app.file("audio"));
  // The WAV sink writes what would have been played into `device0.wav` in the given folder. The
  // folder must exist before the daemon starts.
  Daemon daemon(app.path(), {{"ORDWYN_AUDIO_SINK", "wav:" + app.file("audio")}});
  daemon.Start();
  auto r = sim.get();
  EXPECT_NE(r.output.find("s of audio to 127.0.0.1:" + std::to_string(udp)), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("s of audio to 127.0.0.1:" + std::to_string(rtp)), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("live wants mp3, mp3raw, mp3mc or mulaw"), std::string::npos) << r.output;
  EXPECT_TRUE(daemon.WaitForLog("Playing UDP Audio", 5s)) << daemon.LogText();
  // The sleep gives the sink time to write what was played before the recording is read back.
  std::this_thread::sleep_for(1500ms);
  AudioClip clip = ReadWavClip(app.file("audio/device0.wav"));
  auto mono = MonoSamples(clip);
  // Each tone is a share of the whole recording; silence would give 0.
  EXPECT_GT(ToneAmplitude(mono, clip.rate, 880.0), 0.01);
  EXPECT_GT(ToneAmplitude(mono, clip.rate, 440.0), 0.005);
  EXPECT_EQ(daemon.Stop(), std::optional<int>(0));
}
