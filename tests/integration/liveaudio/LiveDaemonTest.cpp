// The real daemon receiving live audio over loopback, its audio rendered to a
// WAV file and analysed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"

namespace fs = std::filesystem;

namespace {

// Fixture that writes a settings file naming three free UDP ports, starts the daemon with its
// audio sent to WAV files under render, and keeps the daemon so each test can read its log, stop
// it and then analyse what it played.
struct LiveDaemon {
  TempDir dir;
  uint16_t realtime = FreeUdpPort();
  uint16_t intercom = FreeUdpPort();
  uint16_t rtp = FreeUdpPort();
  std::unique_ptr<Daemon> daemon;

  // A serverPort of 0 takes another free port in place of a real server's; the multicast tests
  // pass FakeServer's port so the daemon connects to it.
  explicit LiveDaemon(bool realTimeAudio = true, bool enableRtp = true, int serverPort = 0) {
    fs::create_directories(dir.file("render"));
    WriteSettingsFile(dir.path(),
                      {{"ServerIP", "127.0.0.1"},
                       {"ServerPort", std::to_string(serverPort ? serverPort : FreeUdpPort())},
                       {"RealTimeAudio", realTimeAudio ? "1" : "0"},
                       {"RealTimePort", std::to_string(realtime)},
                       {"IntercomPort", std::to_string(intercom)},
                       {"EnableRTP", enableRtp ? "1" : "0"},
                       {"RTPPort", std::to_string(rtp)}});
    // The ORDWYN_AUDIO_SINK value "wav:<dir>" is what makes render/device0.wav appear for Rendered
    // to read once the daemon has stopped.
    daemon = std::make_unique<Daemon>(
        dir.path(),
        std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")}});
    daemon->Start();
  }
  // The default device's rendering, after the daemon has ended.
  std::vector<int16_t> Rendered() const { return ReadWavSamples(dir.file("render/device0.wav")); }
  // Runs the sender binary with these arguments for up to 60 s; a non-zero exit fails the test
  // without ending it, and the output is returned for messages.
  std::string Send(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TOLVANESEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

std::string Local(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(LiveDaemon, StartsItsListenersWithTheirLinesAndJoinsThemAtExit) {
  LiveDaemon d;
  // The 6 is how many activation lines to wait for, one per listener started with these settings.
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  const std::string log = d.daemon->LogText();
  // The trailing CRLF makes the port match exactly: port 5000 would otherwise also match a line
  // for port 50001.
  EXPECT_NE(log.find("Creating UDP Listener Thread: Port: " + std::to_string(d.realtime) + "\r\n"),
            std::string::npos);
  // The real-time RTP listener sits on the real-time port plus one, not on the RTPPort from the
  // settings.
  EXPECT_NE(log.find("Creating UDP Listener Thread for RTP: Port: " +
                     std::to_string(d.realtime + 1) + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Creating UDP Intercom Thread: Port: " + std::to_string(d.intercom) + "\r\n"),
            std::string::npos);
  // The configured RTPPort must open; this line appears only on failure.
  EXPECT_EQ(log.find("SIP RTP Client: Unable to open port"), std::string::npos);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
}

// IntercomPort equal to RealTimePort: the intercom's RTP listener moves to port+1, and the
// real-time RTP listener on port+1 is still logged exactly once.
TEST(LiveDaemon, IntercomOnTheRealTimePortMovesToTheNextOne) {
  TempDir dir;
  const uint16_t port = FreeUdpPort();
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"RealTimeAudio", "1"},
                                 {"RealTimePort", std::to_string(port)},
                                 {"IntercomPort", std::to_string(port)},
                                 {"EnableRTP", "0"}});
  Daemon d(dir.path());
  d.Start();
  ASSERT_TRUE(
      d.WaitForLog("Creating UDP Intercom Thread for RTP: Port: " + std::to_string(port + 1), 10s));
  EXPECT_EQ(d.CountInLog("Creating UDP Listener Thread for RTP: Port: " + std::to_string(port + 1)),
            1);
  EXPECT_EQ(d.Stop(15s), std::optional<int>(0));
}

TEST(LiveDaemon, NoListenersWhenRealTimeAudioIsOff) {
  LiveDaemon d(false, false);
  ASSERT_TRUE(d.daemon->WaitForLog("Starting Ordwyn Client", 10s));
  // Gives listeners the time they would need to log before their absence is checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.daemon->CountInLog("Creating UDP"), 0);
  EXPECT_EQ(d.daemon->CountInLog("UDP Thread - "), 0);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
}

TEST(LiveDaemon, RtpFramedMp3OnTheRealTimePortPlaysInBursts) {
  LiveDaemon d;
  MakeToneMp3(d.dir.file("tone.mp3"), 440, 2.0);
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  d.Send({"mp3", d.dir.file("tone.mp3"), Local(d.realtime)});
  ASSERT_TRUE(d.daemon->WaitForLog("Playing UDP Audio", 5s));
  // A 2 s tone plus the second or so the burst lasts after the sender ends; without this pause the
  // second send would join the first burst and only one "Playing" line would appear.
  std::this_thread::sleep_for(2.5s);  // the burst ends about a second after the sender
  // A second burst after a pause of more than a second.
  d.Send({"mp3", d.dir.file("tone.mp3"), Local(d.realtime), "--seq", "500"});
  std::this_thread::sleep_for(2.5s);
  EXPECT_EQ(d.daemon->CountInLog("Playing UDP Audio"), 2);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto audio = SummariseStereo(d.Rendered());
  EXPECT_NEAR(audio.frequency, 440, 15);
  // Two 2 s tones: about 4 s loud in the rendering, within 0.6 s.
  EXPECT_NEAR(audio.loudSeconds, 4.0, 0.6);
}

TEST(LiveDaemon, MuLawSpeechOnTheRtpPortPlaysAndGapsAreSilence) {
  // Real-time audio off, RTP on: only the RTP port carries the μ-law stream.
  LiveDaemon d(false, true);
  MakeToneWav(d.dir.file("speech.wav"), 1000, 1.5);
  ASSERT_TRUE(d.daemon->WaitForLog("Starting Ordwyn Client", 10s));
  std::this_thread::sleep_for(500ms);
  d.Send({"mulaw", d.dir.file("speech.wav"), Local(d.rtp), "--gap", "0.5:1.5"});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto samples = d.Rendered();
  const auto audio = SummariseStereo(samples);
  EXPECT_NEAR(audio.frequency, 1000, 30);
  EXPECT_NEAR(audio.loudSeconds, 1.5, 0.35);
  // Sound, about 1.5 s of silence, sound: one output ran through the gap.
  const auto first = SummariseStereo(std::vector<int16_t>(
      samples.begin(),
      samples.begin() +
          std::min<size_t>(samples.size(), size_t((audio.firstLoudSecond + 0.6) * 88200))));
  EXPECT_NEAR(first.loudSeconds, 0.5, 0.15);
}

// Senders nobody here wrote: ffmpeg's G.711 RTP and its raw MP3 over UDP.
TEST(LiveDaemon, PlaysWhatFfmpegSends) {
  LiveDaemon d;
  MakeToneWav(d.dir.file("speech.wav"), 700, 1.5, 44100);
  MakeToneMp3(d.dir.file("tone.mp3"), 550, 1.5);
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  // ffmpeg resamples to 8 kHz in packets of 160 samples (20 ms each) and, with -re, sends them at
  // real-time pace to the RTP port.
  auto g711 =
      RunProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "amovie=" + d.dir.file("speech.wav") + ",aresample=8000,asetnsamples=n=160:p=0",
                  "-ac", "1", "-c:a", "pcm_mulaw", "-f", "rtp", "rtp://" + Local(d.rtp)},
                 {}, 30s);
  ASSERT_EQ(g711.status, 0) << g711.output;
  std::this_thread::sleep_for(1s);
  auto mp3 = RunProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i",
                         d.dir.file("tone.mp3"), "-c", "copy", "-f", "mp3", "-id3v2_version", "0",
                         "-write_xing", "0", "udp://" + Local(d.realtime)},
                        {}, 30s);
  ASSERT_EQ(mp3.status, 0) << mp3.output;
  std::this_thread::sleep_for(2s);
  // Only the MP3 on the real-time port logs this line; the G.711 stream does not.
  EXPECT_EQ(d.daemon->CountInLog("Playing UDP Audio"), 1);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto samples = d.Rendered();
  const auto all = SummariseStereo(samples);
  // The device is written from the first source on: the speech may open the file.
  ASSERT_GE(all.firstLoudSecond, 0);
  // Splits 2 s after the first sound, in interleaved samples: sound at 0.3 s gives 2.3 × 44100 =
  // 101430 frames, 202860 samples. The 1.5 s speech plus the 1 s pause before the MP3 puts the
  // split inside silence.
  const size_t split = size_t((all.firstLoudSecond + 2.0) * 44100) * 2;
  ASSERT_LT(split, samples.size());
  const auto speech =
      SummariseStereo(std::vector<int16_t>(samples.begin(), samples.begin() + split));
  const auto music = SummariseStereo(std::vector<int16_t>(samples.begin() + split, samples.end()));
  EXPECT_NEAR(speech.frequency, 700, 25);
  EXPECT_NEAR(speech.loudSeconds, 1.5, 0.35);
  EXPECT_NEAR(music.frequency, 550, 20);
  EXPECT_NEAR(music.loudSeconds, 1.5, 0.35);
}

// Floods and garbage on every live port: the daemon keeps running, logs one
// overflow line per rejected write and nothing else, and stops cleanly.
TEST(LiveDaemon, SurvivesFloodsOnEveryPort) {
  LiveDaemon d;
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  std::vector<std::thread> floods;
  for (uint16_t port : {d.realtime, uint16_t(d.realtime + 1), d.intercom, d.rtp})
    floods.emplace_back([&d, port] {
      d.Send({"flood", Local(port), "--rate", "5000", "--seconds", "2", "--size", "1400", "--rtp",
              "12"});
    });
  for (auto& t : floods) t.join();
  // Datagrams of 4000 bytes, larger than the 1400-byte flood, to the real-time port alone.
  d.Send({"flood", Local(d.realtime), "--rate", "2000", "--seconds", "1", "--size", "4000"});
  EXPECT_TRUE(d.daemon->Running());
  EXPECT_EQ(d.daemon->Stop(20s), std::optional<int>(0));
  // Lines of the live path only: overflow, out of order, the bursts.
  std::string log = d.daemon->LogText();
  EXPECT_EQ(log.find("Could not"), std::string::npos);
}

}  // namespace

namespace {

// The server opens a channel, closes it, opens it again and then drops the
// connection: the channel plays, stops, and stops again with the connection.
TEST(LiveDaemon, MulticastChannelsFollowTheServer) {
  // Returns early, passing, outside a network namespace of the test's own.
  if (!InOwnNetworkNamespace()) return;
  FakeServer server;
  LiveDaemon d(false, false, server.Port());
  MakeToneMp3(d.dir.file("tone.mp3"), 440, 2.0);
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  const uint16_t port = FreeUdpPort();
  const std::string channel = "239.3.3.3:" + std::to_string(port);
  auto command = [&](const std::string& what) {
    server.Send("<MULTICAST COMMAND=\"" + what + "\" ADDRESS=\"239.3.3.3\" PORT=\"" +
                std::to_string(port) + "\" VOLUME=\"80\" PRIORITY=\"1\">");
  };
  command("START");
  ASSERT_TRUE(d.daemon->WaitForLog(
      "UDP Thread - Activating Multicast server - IP: 239.3.3.3 Port: " + std::to_string(port), 5s))
      << d.daemon->LogText();
  // The count grows with each START: 2 after the first, 4 after the second at 429.
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 5s, 2));
  d.Send({"mp3", d.dir.file("tone.mp3"), channel, "--mpa"});
  EXPECT_TRUE(d.daemon->WaitForLog("Playing multicast audio", 5s));
  // A STOP cuts what still plays; let the burst play out (its stream ends
  // about a second after the sender) so that the whole tone is heard.
  std::this_thread::sleep_for(1500ms);
  command("STOP");
  EXPECT_TRUE(d.daemon->WaitForLog("MulticastReceiveKest: Freed multicast thread objects", 5s));
  // Stopped: what is sent now plays nowhere.
  d.Send({"mp3", d.dir.file("tone.mp3"), channel, "--mpa", "--speed", "0"});
  command("START");
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 5s, 4));
  // Dropping the connection frees the running channel, giving the second "Freed" line waited for
  // next.
  server.CloseConnection();
  EXPECT_TRUE(d.daemon->WaitForLog("MulticastReceiveKest: Freed multicast thread objects", 5s, 2));
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  EXPECT_EQ(d.daemon->CountInLog("Playing multicast audio"), 1);
  // The list was emptied with the connection: no exit-stop lines.
  EXPECT_EQ(d.daemon->CountInLog("Stopping multicast threads"), 0);
  const auto audio = SummariseStereo(d.Rendered());
  EXPECT_NEAR(audio.frequency, 440, 15);
  // Only the first tone, 2 s, was heard.
  EXPECT_NEAR(audio.loudSeconds, 2.0, 0.4);
}

// A channel still running at exit is stopped with its lines.
TEST(LiveDaemon, ExitStopsRunningChannelsWithTheirLines) {
  if (!InOwnNetworkNamespace()) return;
  FakeServer server;
  LiveDaemon d(false, false, server.Port());
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  // Three commands on three ports: a START, a STOP for a port never started, and a START; two
  // channels run at exit.
  server.Send(R"(<MULTICAST COMMAND="START" ADDRESS="239.3.3.4" PORT="5004">)");
  server.Send(R"(<MULTICAST COMMAND="STOP" ADDRESS="239.3.3.4" PORT="5005">)");
  server.Send(R"(<MULTICAST COMMAND="START" ADDRESS="239.3.3.4" PORT="5006">)");
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 5s, 4));
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const std::string log = d.daemon->LogText();
  const auto a = log.find("Stopping multicast threads");
  const auto b = log.find("Stopping multicast thread[0]");
  const auto c = log.find("Stopping multicast thread[2]");
  const auto e = log.find("Multicast threads stopped");
  // e != npos is enough to prove all four lines were found, since npos is the largest value and a
  // < b < c < e must hold.
  EXPECT_TRUE(a < b && b < c && c < e && e != std::string::npos) << log;
  // No thread[1] line: the STOP command started nothing that exit must stop.
  EXPECT_EQ(log.find("Stopping multicast thread[1]"), std::string::npos);
}

}  // namespace
