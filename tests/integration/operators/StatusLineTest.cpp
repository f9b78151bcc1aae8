// The status line the daemon shows in `systemctl status`, read from a
// stand-in for systemd's notification socket while the real daemon works.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/NotifySocket.h"

namespace fs = std::filesystem;

namespace {
std::string Local(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A sender at real-time pace, on a thread of its own while the test watches.
class Sender {
 public:
  explicit Sender(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVANESEND_BIN);
    thread_ = std::thread([this, args] { result_ = RunProcess(args, {}, 60s); });
  }
  ~Sender() { Join(); }
  const ProcessResult& Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  ProcessResult result_;
};

struct StatusDaemon {
  TempDir dir;
  NotifySocket notify{dir.file("notify.sock")};
  uint16_t realtime = FreeUdpPort();
  uint16_t rtp = FreeUdpPort();
  std::unique_ptr<Daemon> daemon;

  void Start(const std::string& serverIP, int serverPort, const std::string& device = "") {
    fs::create_directories(dir.file("render"));
    WriteSettingsFile(dir.path(), {{"ServerIP", serverIP},
                                   {"ServerPort", std::to_string(serverPort)},
                                   {"RealTimeAudio", "1"},
                                   {"RealTimePort", std::to_string(realtime)},
                                   {"IntercomPort", std::to_string(FreeUdpPort())},
                                   {"SoundDeviceName", device},
                                   {"EnableRTP", "1"},
                                   {"RTPPort", std::to_string(rtp)}});
    // Rendered in real time, so that what plays takes as long as it sounds.
    daemon = std::make_unique<Daemon>(
        dir.path(),
        std::map<std::string, std::string>{{"NOTIFY_SOCKET", notify.Path()},
                                           {"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")}});
    daemon->Start();
  }
  bool WaitFor(const std::vector<std::string>& parts, std::chrono::milliseconds timeout = 10s) {
    return notify.WaitForStatus(parts, timeout);
  }
};

TEST(StatusLine, FollowsTheConnectionWhatPlaysAndTheMulticastChannels) {
  if (!InOwnNetworkNamespace()) return;
  FakeServer server;
  StatusDaemon s;
  s.Start("127.0.0.1", server.Port());
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  ASSERT_TRUE(s.WaitFor(
      {"connected to 127.0.0.1:" + std::to_string(server.Port()), "0 multicast channels", "idle"}))
      << s.notify.LastStatus();
  EXPECT_EQ(s.notify.LastStatus().find("sound device problem"), std::string::npos)
      << s.notify.LastStatus();

  // Sent only when it changes: a quiet, connected daemon sends nothing new,
  // though its loop runs four times a second.
  ASSERT_TRUE(s.daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
  std::this_thread::sleep_for(500ms);
  const std::size_t quiet = s.notify.Statuses().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(s.notify.Statuses().size(), quiet) << s.notify.LastStatus();

  // A sound file named by the server, from the sounds folder.
  fs::create_directories(s.dir.file("sounds"));
  MakeToneMp3(s.dir.file("sounds/chime.mp3"), 440, 3.0);
  const auto size = fs::file_size(s.dir.file("sounds/chime.mp3"));
  server.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="chime.mp3" FILESIZE=")" + std::to_string(size) +
              R"(">)");
  EXPECT_TRUE(s.WaitFor({"playing file chime.mp3"})) << s.notify.LastStatus();
  server.Send(R"(<DATA STATUS="STOP">)");
  EXPECT_TRUE(s.WaitFor({"; idle"})) << s.notify.LastStatus();

  // Live audio on the real-time port.
  MakeToneMp3(s.dir.file("tone.mp3"), 440, 3.0);
  {
    Sender live({"mp3", s.dir.file("tone.mp3"), Local(s.realtime)});
    EXPECT_TRUE(s.WaitFor({"playing live audio on port " + std::to_string(s.realtime)}))
        << s.notify.LastStatus();
    EXPECT_EQ(live.Join().status, 0);
  }
  EXPECT_TRUE(s.WaitFor({"; idle"})) << s.notify.LastStatus();

  // RTP speech, gone from the line a while after the call.
  MakeToneWav(s.dir.file("speech.wav"), 1000, 2.0);
  {
    Sender speech({"mulaw", s.dir.file("speech.wav"), Local(s.rtp)});
    EXPECT_TRUE(s.WaitFor({"playing RTP speech"})) << s.notify.LastStatus();
    // While the call plays, what it has been through.
    EXPECT_TRUE(s.WaitFor({"playing RTP speech (", " packets, 0 lost, ", " ms concealed, lead "}))
        << s.notify.LastStatus();
    EXPECT_EQ(speech.Join().status, 0);
  }
  EXPECT_TRUE(s.WaitFor({"; idle"})) << s.notify.LastStatus();

  // A multicast channel joined on the server's word, and dropped with the connection.
  const uint16_t port = FreeUdpPort();
  server.Send("<MULTICAST COMMAND=\"START\" ADDRESS=\"239.3.3.4\" PORT=\"" + std::to_string(port) +
              "\" VOLUME=\"80\" PRIORITY=\"1\">");
  EXPECT_TRUE(s.WaitFor({"1 multicast channel;"})) << s.notify.LastStatus();
  {
    Sender channel({"mp3", s.dir.file("tone.mp3"), "239.3.3.4:" + std::to_string(port), "--mpa"});
    EXPECT_TRUE(s.WaitFor({"playing multicast audio from 239.3.3.4:" + std::to_string(port)}))
        << s.notify.LastStatus();
  }
  server.CloseConnection();
  // The monitor connects again at once: the lost connection is one line of
  // the history, and the channels go with it.
  EXPECT_TRUE(s.WaitFor(
      {"connected to 127.0.0.1:" + std::to_string(server.Port()) + "; 0 multicast channels"}))
      << s.notify.LastStatus();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& status : s.notify.Statuses())
          if (status.rfind("not connected: connection lost;", 0) == 0) return true;
        return false;
      },
      10s));
  EXPECT_EQ(s.daemon->Stop(15s), std::optional<int>(0));
}

TEST(StatusLine, SaysWhyItIsNotConnectedAndNamesAMissingSoundDevice) {
  StatusDaemon s;
  s.Start("", 17344, "No Such Card");
  EXPECT_TRUE(s.WaitFor(
      {"not connected: no server set (ServerIP is empty)",
       "sound device problem: \"No Such Card\" not found, playing on the default device"}))
      << s.notify.LastStatus();

  // A server that refuses: the reason, then the connection once it listens.
  const uint16_t closed = FreeUdpPort();  // nothing listens on it over TCP either
  WriteSettingsFile(
      s.dir.path(),
      {{"ServerIP", "127.0.0.1"}, {"ServerPort", std::to_string(closed)}, {"SoundDeviceName", ""}});
  EXPECT_TRUE(s.WaitFor({"not connected: 127.0.0.1:" + std::to_string(closed) + ": "}))
      << s.notify.LastStatus();
  // The device setting is back to the default: no problem any more.
  EXPECT_TRUE(WaitUntil(
      [&] { return s.notify.LastStatus().find("sound device") == std::string::npos; }, 10s))
      << s.notify.LastStatus();
  FakeServer server;
  WriteSettingsFile(s.dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(server.Port())},
                                   {"SoundDeviceName", ""}});
  EXPECT_TRUE(s.WaitFor({"connected to 127.0.0.1:" + std::to_string(server.Port())}, 15s))
      << s.notify.LastStatus();
  EXPECT_EQ(s.daemon->Stop(15s), std::optional<int>(0));
}
}  // namespace
