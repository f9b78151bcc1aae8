// Who may make the real daemon speak: senders of their own addresses in a
// network namespace of the test's own (several addresses on loopback), each
// live receiver tried with each LiveSources value, heard or not judged by the
// rendered tone; a group another program joined; a stranger's flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/LogRateLimit.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;

namespace {

// The control server and the senders the site expects use 127.0.0.1 and
// 10.77.0.1; the stranger is 10.77.0.66 on the same network.
constexpr const char* kServer = "127.0.0.1";
constexpr const char* kListed = "10.77.0.1";
constexpr const char* kStranger = "10.77.0.66";
constexpr double kToneSeconds = 1.5;

// Inside the test's own namespace: the addresses the senders bind to.
bool InNamespaceWithSenders() {
  if (!InOwnNetworkNamespace()) return false;
  for (const char* a : {kListed, kStranger}) {
    auto r =
        RunProcess({"/usr/sbin/ip", "addr", "add", std::string(a) + "/32", "dev", "lo"}, {}, 10s);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  return true;
}

struct SourcesDaemon {
  TempDir dir;
  NotifySocket notify{dir.file("notify.sock")};  // the status line, as systemd sees it
  FakeServer server;
  uint16_t realtime = FreeUdpPort();
  uint16_t intercom = FreeUdpPort();
  uint16_t rtp = FreeUdpPort();
  uint16_t channelPort = FreeUdpPort();
  std::string group = "239.5.5.5";
  std::unique_ptr<Daemon> daemon;

  // `liveSources`: nullptr leaves the key out of the file.
  explicit SourcesDaemon(const char* liveSources, const std::string& serverIP = kServer) {
    fs::create_directories(dir.file("render"));
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ServerIP", serverIP},
        {"ServerPort", std::to_string(server.Port())},
        {"RealTimeAudio", "1"},
        {"RealTimePort", std::to_string(realtime)},
        {"IntercomPort", std::to_string(intercom)},
        {"EnableRTP", "1"},
        {"RTPPort", std::to_string(rtp)}};
    if (liveSources) keys.emplace_back("LiveSources", liveSources);
    WriteSettingsFile(dir.path(), keys);
    daemon = std::make_unique<Daemon>(
        dir.path(),
        std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")},
                                           {"NOTIFY_SOCKET", notify.Path()}});
    daemon->Start();
  }

  // Every receiver listening and the channel joined.
  void WaitReady() {
    ASSERT_TRUE(server.WaitConnections(1, 10s));
    ASSERT_TRUE(daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
    server.Send("<MULTICAST COMMAND=\"START\" ADDRESS=\"" + group + "\" PORT=\"" +
                std::to_string(channelPort) + "\" VOLUME=\"80\" PRIORITY=\"1\">");
    ASSERT_TRUE(daemon->WaitForLog("UDP Thread - Server activated", 10s, 8));
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(rtp) && UdpPortBound(channelPort); }, 10s));
  }

  std::string Send(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TOLVANESEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // What the default device played, once the daemon has ended.
  struct Rendering {
    std::vector<float> mono;
    double full = 0;  // a tone of amplitude 0.5 sounding kToneSeconds in all of it
    bool Heard(int frequency) const { return ToneAmplitude(mono, 44100, frequency) > 0.5 * full; }
    bool Unheard(int frequency) const {
      return ToneAmplitude(mono, 44100, frequency) < 0.05 * full;
    }
  };
  Rendering Rendered() const {
    Rendering r;
    r.mono = MonoSamples(ClipFromS16(ReadWavSamples(dir.file("render/device0.wav")), 44100, 2));
    EXPECT_FALSE(r.mono.empty());
    r.full = r.mono.empty() ? 1 : 0.5 * kToneSeconds * 44100 / double(r.mono.size());
    return r;
  }
};

// One tone to each receiver at once from `from`, each receiver with its own
// frequency, so that one rendering tells which of them sounded.
struct Receiver {
  const char* name;
  int frequency[2];  // from the expected sender, from the stranger
};
const Receiver kReceivers[] = {
    {"real-time port", {440, 523}},
    {"intercom port", {587, 659}},
    {"RTP port", {698, 784}},
    {"multicast channel", {880, 988}},
};

void SendToEveryReceiver(SourcesDaemon& d, const std::string& from, int who) {
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < std::size(kReceivers); ++i) {
    const int f = kReceivers[i].frequency[who];
    const std::string file = d.dir.file("tone" + std::to_string(f));
    if (i == 2)
      MakeToneWav(file + ".wav", f, kToneSeconds);
    else
      MakeToneMp3(file + ".mp3", f, kToneSeconds);
    std::vector<std::string> args;
    switch (i) {
      case 0:
        args = {"mp3", file + ".mp3", "127.0.0.1:" + std::to_string(d.realtime)};
        break;
      case 1:
        args = {"mp3", file + ".mp3", "127.0.0.1:" + std::to_string(d.intercom)};
        break;
      case 2:
        args = {"mulaw", file + ".wav", "127.0.0.1:" + std::to_string(d.rtp)};
        break;
      default:
        args = {"mp3", file + ".mp3", d.group + ":" + std::to_string(d.channelPort), "--mpa"};
    }
    args.insert(args.end(), {"--from", from});
    // Numbered on from the first stream, as one sender's next burst would be:
    // the real-time ports drop a stream numbered below the last one heard.
    if (who == 0) args.insert(args.end(), {"--seq", "5000"});
    senders.emplace_back([&d, args] { d.Send(args); });
  }
  for (auto& t : senders) t.join();
}

struct PolicyCase {
  const char* name;
  const char* liveSources;  // nullptr: no key
  const char* expected;     // the sender the site expects
  bool strangerHeard;
  const char* startLine;
  const char* serverIP = kServer;
};

// Named in test listings by its case, not by its bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveSourcesDaemon : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(LiveSourcesDaemon, OnlyAllowedSendersAreHeardOnEveryReceiver) {
  if (!InNamespaceWithSenders()) return;
  const PolicyCase& c = GetParam();
  SourcesDaemon d(c.liveSources, c.serverIP);
  d.WaitReady();
  EXPECT_EQ(d.daemon->CountInLog(c.startLine), 1) << d.daemon->LogText();
  // Right after the settings dump.
  const std::string startLog = d.daemon->LogText();
  EXPECT_LT(startLog.find("IntercomPort: "), startLog.find(c.startLine));
  // The stranger first, then the expected sender: each plays out before the next.
  SendToEveryReceiver(d, kStranger, 1);
  std::this_thread::sleep_for(2s);
  SendToEveryReceiver(d, c.expected, 0);
  std::this_thread::sleep_for(2s);
  const std::string log = d.daemon->LogText();
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));

  const auto rendered = d.Rendered();
  for (const Receiver& r : kReceivers) {
    EXPECT_TRUE(rendered.Heard(r.frequency[0])) << r.name << ": the expected sender is not heard";
    if (c.strangerHeard)
      EXPECT_TRUE(rendered.Heard(r.frequency[1])) << r.name << ": the stranger is not heard";
    else
      EXPECT_TRUE(rendered.Unheard(r.frequency[1])) << r.name << ": the stranger is heard";
  }
  if (c.strangerHeard) {
    EXPECT_EQ(log.find("Live audio from"), std::string::npos);
  } else {
    // One line for the stranger, however many datagrams it sent on how many ports.
    EXPECT_EQ(CountInLogText(log, "Live audio from 10.77.0.66 ignored: "), 1) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, LiveSourcesDaemon,
    ::testing::Values(
        PolicyCase{"Absent", nullptr, kServer, true, "Live audio accepted from any sender"},
        PolicyCase{"Server", "server", kServer, false, "Live audio accepted from server"},
        // The server by name counts by the address the name resolves to.
        PolicyCase{"ServerByName", "server", kServer, false, "Live audio accepted from server",
                   "localhost"},
        PolicyCase{"OneAddress", "10.77.0.1", kListed, false, "Live audio accepted from 10.77.0.1"},
        PolicyCase{"ServerAndPrefix", "server, 10.77.0.0/30", kListed, false,
                   "Live audio accepted from server, 10.77.0.0/30"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// Another program of this host joins a group: datagrams to it on the
// real-time port and on a channel's port play nowhere, whatever LiveSources says.
TEST(LiveSourcesDaemonGroups, GroupsAnotherProgramJoinedAreNotHeard) {
  if (!InNamespaceWithSenders()) return;
  SourcesDaemon d(nullptr);
  d.WaitReady();
  if (d.daemon->CountInLog("the system refused IP_MULTICAST_ALL") > 0)
    GTEST_SKIP() << "this system refuses IP_MULTICAST_ALL";
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.6.6.6", &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  MakeToneMp3(d.dir.file("leak.mp3"), 523, kToneSeconds);
  MakeToneMp3(d.dir.file("own.mp3"), 880, kToneSeconds);
  std::thread a([&] {
    d.Send({"mp3", d.dir.file("leak.mp3"), "239.6.6.6:" + std::to_string(d.realtime)});
  });
  std::thread b([&] {
    d.Send({"mp3", d.dir.file("leak.mp3"), "239.6.6.6:" + std::to_string(d.channelPort), "--mpa"});
  });
  a.join();
  b.join();
  // The channel's own group still plays.
  d.Send({"mp3", d.dir.file("own.mp3"), d.group + ":" + std::to_string(d.channelPort), "--mpa"});
  std::this_thread::sleep_for(2s);
  ::close(other);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto rendered = d.Rendered();
  EXPECT_TRUE(rendered.Heard(880));
  EXPECT_TRUE(rendered.Unheard(523));
}

// A stranger floods every live port while the server's stream plays: the
// stream is heard whole, the control connection keeps answering and the log
// grows by a few lines.
TEST(LiveSourcesDaemonFlood, StrangersFloodLeavesTheStreamTheConnectionAndTheLogAlone) {
  if (!InNamespaceWithSenders()) return;
  SourcesDaemon d("server");
  d.WaitReady();
  MakeToneMp3(d.dir.file("announcement.mp3"), 440, 6.0);
  const auto framesBefore = d.server.Frames().size();
  const std::size_t logBefore = CountOccurrences(d.daemon->LogText(), "\r\n");
  std::vector<std::thread> threads;
  for (uint16_t port : {d.realtime, uint16_t(d.realtime + 1), d.intercom, d.rtp, d.channelPort}) {
    const std::string to = port == d.channelPort ? d.group : std::string("127.0.0.1");
    threads.emplace_back([&d, port, to] {
      d.Send({"flood", to + ":" + std::to_string(port), "--rate", "4000", "--seconds", "8",
              "--size", "400", "--rtp", "12", "--random-seq", "--from", kStranger});
    });
  }
  std::this_thread::sleep_for(500ms);
  d.Send({"mp3", d.dir.file("announcement.mp3"), "127.0.0.1:" + std::to_string(d.realtime),
          "--from", kServer});
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(1500ms);
  // Keep-alives every 2.9 s went on through the flood.
  EXPECT_GE(d.server.Frames().size() - framesBefore, 2u);
  const std::string log = d.daemon->LogText();
  const std::size_t added = CountOccurrences(log, "\r\n") - logBefore;
  EXPECT_LE(added, 30u) << log;
  EXPECT_EQ(log.find("Packet received out of order"), std::string::npos);
  EXPECT_EQ(CountInLogText(log, "Live audio from 10.77.0.66 ignored: "), 1) << log;
  EXPECT_TRUE(d.notify.WaitFor(" live datagrams from other senders ignored", 5s));
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto audio = SummariseStereo(ReadWavSamples(d.dir.file("render/device0.wav")));
  EXPECT_NEAR(audio.frequency, 440, 15);
  EXPECT_NEAR(audio.loudSeconds, 6.0, 0.6);
}

// Without a list the same flood is played as it always was, but the lines it
// causes stay a few a second per receiver.
TEST(LiveSourcesDaemonFlood, WithoutAListAFloodStillCannotFillTheLog) {
  SourcesDaemon d(nullptr);
  ASSERT_TRUE(d.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  const std::size_t logBefore = CountOccurrences(d.daemon->LogText(), "\r\n");
  std::vector<std::thread> threads;
  for (uint16_t port : {d.realtime, uint16_t(d.realtime + 1), d.intercom}) {
    threads.emplace_back([&d, port] {
      d.Send({"flood", "127.0.0.1:" + std::to_string(port), "--rate", "4000", "--seconds", "5",
              "--size", "400", "--rtp", "12", "--random-seq"});
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(d.daemon->Running());
  const std::string log = d.daemon->LogText();
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const std::size_t added = CountOccurrences(log, "\r\n") - logBefore;
  // 3 receivers, about 6 s: a few lines and one count a second each, and the bursts' lines.
  EXPECT_LE(added, 3u * 7u * (LogRateLimit::DefaultLinesPerSecond + 2u) + 40u) << log;
  EXPECT_GE(CountOccurrences(log, "Packet received out of order skipping packet: "), 3);
  EXPECT_NE(log.find("more lines like the above left out"), std::string::npos);
}

}  // namespace

namespace {

// The list changes while the daemon runs: a value that does not parse keeps
// the list in force and is said once; a good one takes effect at once, and a
// running channel joins for its new senders.
TEST(LiveSourcesDaemonChanges, ABadValueKeepsTheListAndAGoodOneRejoinsRunningChannels) {
  if (!InNamespaceWithSenders()) return;
  SourcesDaemon d("server");
  d.WaitReady();
  auto setList = [&](const std::string& value) {
    WriteSettingsFile(d.dir.path(), {{"ServerIP", kServer},
                                     {"ServerPort", std::to_string(d.server.Port())},
                                     {"RealTimeAudio", "1"},
                                     {"RealTimePort", std::to_string(d.realtime)},
                                     {"IntercomPort", std::to_string(d.intercom)},
                                     {"EnableRTP", "1"},
                                     {"RTPPort", std::to_string(d.rtp)},
                                     {"LiveSources", value}});
  };
  setList("server, 10.77.0.300");
  ASSERT_TRUE(d.daemon->WaitForLog("LiveSources not taken: '10.77.0.300' is not a sender", 5s));
  EXPECT_TRUE(d.daemon->WaitForLog("; keeping live audio from server", 1s)) << d.daemon->LogText();
  MakeToneMp3(d.dir.file("kept.mp3"), 523, kToneSeconds);
  d.Send({"mp3", d.dir.file("kept.mp3"), d.group + ":" + std::to_string(d.channelPort), "--mpa",
          "--from", kStranger});
  // Passes went by without a second line for the same value.
  EXPECT_EQ(d.daemon->CountInLog("LiveSources not taken"), 1);

  setList("10.77.0.66");
  ASSERT_TRUE(d.daemon->WaitForLog("Live audio accepted from 10.77.0.66", 5s));
  MakeToneMp3(d.dir.file("now.mp3"), 880, kToneSeconds);
  d.Send({"mp3", d.dir.file("now.mp3"), d.group + ":" + std::to_string(d.channelPort), "--mpa",
          "--from", kStranger, "--seq", "5000"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
  const auto rendered = d.Rendered();
  EXPECT_TRUE(rendered.Unheard(523));
  EXPECT_TRUE(rendered.Heard(880));
}

}  // namespace
