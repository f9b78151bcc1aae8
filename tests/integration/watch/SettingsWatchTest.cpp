// The running daemon re-reads tolvane.ini every pass of its main loop and acts
// on what changed, and only on that.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/NotifySocket.h"

namespace fs = std::filesystem;

namespace {
const std::string kSoundLine = "Sound device changed to: ";
const std::string kPortsLine = "AudioService - New settings detected";

// A daemon whose settings file the test edits key by key, as the settings
// window does: the whole file written again.
class WatchedDaemon {
 public:
  explicit WatchedDaemon(std::map<std::string, std::string> overrides = {})
      : notify(dir.file("notify.sock")),
        d(dir.path(), {{"NOTIFY_SOCKET", dir.file("notify.sock")}}) {
    keys = {{"SoundDeviceType", "1"},
            {"SoundDevice", "-1"},
            {"ServerIP", "127.0.0.1"},
            {"ServerPort", "1"},
            {"RealTimeAudio", "1"},
            {"RealTimePort", std::to_string(FreeUdpPort())},
            {"IntercomPort", std::to_string(FreeUdpPort())},
            {"Buffers", "12000"},
            {"SoundDeviceName", "Speakers"},
            {"EnableRTP", "0"},
            {"RTPPort", std::to_string(FreeUdpPort())}};
    for (auto& [k, v] : overrides) Set(k, v);
    WriteSettingsFile(dir.path(), keys);
    d.Start();
  }
  ~WatchedDaemon() { d.Stop(); }

  void Set(const std::string& key, const std::string& value) {
    for (auto& kv : keys)
      if (kv.first == key) kv.second = value;
  }
  std::string Text() const {
    std::string text = "[Main]\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
    return text;
  }
  void Write(const std::map<std::string, std::string>& changes) {
    for (auto& [k, v] : changes) Set(k, v);
    WriteSettingsFile(dir.path(), keys);
  }
  // The daemon has started and its first passes have looked at the file.
  bool Ready() { return notify.WaitFor("READY=1", 10s) && Passes(2); }
  // Waits until `n` more passes of the main loop have ended (each reports to
  // the watchdog): long enough for a settled file to have been acted on.
  bool Passes(int n) {
    const int seen = notify.Count("WATCHDOG=1");
    return WaitUntil([&] { return notify.Count("WATCHDOG=1") >= seen + n; }, 10s);
  }
  // Waits until the main loop sleeps: a second without a pass. It sleeps
  // once it trusts the file's stamp and hears of every change to it.
  bool Sleeps() {
    return WaitUntil(
        [&] {
          const int seen = notify.Count("WATCHDOG=1");
          std::this_thread::sleep_for(1s);
          return notify.Count("WATCHDOG=1") == seen;
        },
        15s);
  }
  std::string Ini() const { return dir.file("tolvane.ini"); }

  TempDir dir;
  std::vector<std::pair<std::string, std::string>> keys;
  NotifySocket notify;
  Daemon d;
};
}  // namespace

TEST(SettingsWatch, EachComparedSettingIsActedOnAndNothingElse) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output() << w.d.LogText();

  struct Case {
    std::map<std::string, std::string> change;
    std::string line;       // expected once more in the log; empty: nothing at all
    std::string then = {};  // and after it
  };
  const Case cases[] = {
      {{}, ""},  // the same values written again
      // The device is set up again: an unknown one is reported by the setup.
      {{{"SoundDeviceName", "Test Sink A"}},
       kSoundLine + "Test Sink A\r\n",
       "Unable to find sound device: Test Sink A\r\n"},
      {{{"SoundDeviceName", "TEST SINK A"}},
       kSoundLine + "TEST SINK A\r\n",
       "Unable to find sound device: TEST SINK A\r\n"},  // letter case counts
      {{{"RealTimePort", std::to_string(FreeUdpPort())}}, kPortsLine},
      {{{"IntercomPort", std::to_string(FreeUdpPort())}}, kPortsLine},
      {{{"RTPPort", std::to_string(FreeUdpPort())}}, ""},  // read, but not compared
      {{{"Buffers", "8000"}}, ""},
      {{{"SoundDevice", "3"}, {"SoundDeviceType", "2"}}, ""},
      {{{"RealTimeAudio", "0"}}, ""},  // takes effect only at the next start
      {{{"RealTimePort", std::to_string(FreeUdpPort())}},
       ""},  // ignored while real-time audio is off
  };
  for (const auto& c : cases) {
    const int sound = w.d.CountInLog(kSoundLine), ports = w.d.CountInLog(kPortsLine);
    const int expected = c.line.empty() ? 0 : w.d.CountInLog(c.line) + 1;
    w.Write(c.change);
    const std::string what = c.change.empty() ? "identical rewrite" : c.change.begin()->first;
    if (!c.line.empty()) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(w.d.WaitForLog(c.line, 5s, expected)) << what << "\n" << w.d.LogText();
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::printf("%s took effect after %lld ms\n", what.c_str(),
                  static_cast<long long>(took.count()));
      EXPECT_LT(took, 3s) << what;  // under a second normally; wide margin for a loaded machine
      if (!c.then.empty()) {
        EXPECT_TRUE(w.d.WaitForLog(c.then, 3s)) << what << "\n" << w.d.LogText();
        EXPECT_LT(w.d.LogText().rfind(c.line), w.d.LogText().rfind(c.then));
      }
    } else {
      ASSERT_TRUE(w.Passes(4));
    }
    const int moreSound = w.d.CountInLog(kSoundLine) - sound,
              morePorts = w.d.CountInLog(kPortsLine) - ports;
    EXPECT_EQ(moreSound + morePorts, c.line.empty() ? 0 : 1) << what << "\n" << w.d.LogText();
  }
  EXPECT_TRUE(w.d.Running());
}

TEST(SettingsWatch, AFileCaughtHalfWayThroughARewriteIsNeverTakenForTheSettings) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output();
  const std::string full = w.Text();
  // Cut inside the device name, before the ports: read as settings, this
  // would change the device and drop ServerPort back to its default.
  const std::string half = full.substr(0, full.find("SoundDeviceName=Speakers") + 20);
  for (int i = 0; i < 8; ++i) {
    WriteTextFile(w.Ini(), half);
    std::this_thread::sleep_for(80ms);
    WriteTextFile(w.Ini(), full);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(w.Passes(4));
  EXPECT_EQ(w.d.CountInLog(kSoundLine), 0) << w.d.LogText();
  EXPECT_EQ(w.d.CountInLog(kPortsLine), 0);
  // A real edit still takes effect.
  w.Write({{"SoundDeviceName", "After the storm"}});
  EXPECT_TRUE(w.d.WaitForLog(kSoundLine + "After the storm\r\n", 5s));
}

TEST(SettingsWatch, AMissingOrStrangeSettingsFileChangesNothingAndIsPickedUpAgainWhenItReturns) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }},
      {"a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directories(p + "/inside");
       }},
      // Opening a FIFO for reading waits for a writer that never comes.
      {"a FIFO",
       [](const std::string& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0644);
       }},
      {"empty", [](const std::string& p) { WriteTextFile(p, ""); }},
      {"garbage",
       [](const std::string& p) { WriteTextFile(p, std::string("\0\xff\xfe[Main\n=\n==\n", 14)); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    const int sound = w.d.CountInLog(kSoundLine), ports = w.d.CountInLog(kPortsLine);
    c.spoil(w.Ini());
    ASSERT_TRUE(w.Passes(4)) << c.name;  // the loop goes on
    EXPECT_TRUE(w.d.Running()) << c.name;
    EXPECT_EQ(w.d.CountInLog(kSoundLine), sound) << c.name << "\n" << w.d.LogText();
    EXPECT_EQ(w.d.CountInLog(kPortsLine), ports) << c.name;
    std::error_code ec;
    fs::remove_all(w.Ini(), ec);
    const std::string device = "Device " + std::to_string(++round);
    w.Write({{"SoundDeviceName", device}});
    EXPECT_TRUE(w.d.WaitForLog(kSoundLine + device + "\r\n", 5s)) << c.name << "\n"
                                                                  << w.d.LogText();
  }
  EXPECT_EQ(w.d.Stop(), 0);
}

TEST(SettingsWatch, AServerChangeDropsTheConnectionAndTheClientConnectsToTheNewAddress) {
  FakeServer a, b;
  WatchedDaemon w({{"ServerIP", "localhost"}, {"ServerPort", std::to_string(a.Port())}});
  ASSERT_TRUE(a.WaitConnections(1, 15s)) << w.d.LogText();
  ASSERT_TRUE(w.Ready());

  // The same values written again: the connection stays.
  w.Write({});
  ASSERT_TRUE(w.Passes(4));
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_FALSE(a.WaitDisconnected(0ms));

  struct Case {
    std::map<std::string, std::string> change;
    FakeServer* server;  // where the client must be connected afterwards
    int connections;     // in all, on that server
  };
  const Case cases[] = {
      {{{"ServerIP", "LOCALHOST"}}, &a, 2},  // only the letter case: still a change
      {{{"ServerIP", "127.0.0.1"}}, &a, 3},
      {{{"ServerPort", std::to_string(b.Port())}}, &b, 1},
  };
  FakeServer* current = &a;
  for (const auto& c : cases) {
    const auto before = std::chrono::steady_clock::now();
    w.Write(c.change);
    EXPECT_TRUE(current->WaitDisconnected(5s)) << c.change.begin()->second;
    EXPECT_TRUE(c.server->WaitConnections(c.connections, 15s)) << c.change.begin()->second << "\n"
                                                               << w.d.LogText();
    EXPECT_GT(c.server->ConnectedAt(c.connections), before);
    current = c.server;
  }
  EXPECT_EQ(a.Connections(), 3);
}

namespace {
// True while some socket holds the UDP port on all addresses.
// Looks without binding: a probe socket could take the port from the daemon.
bool UdpPortTaken(int port) {
  return UdpPortBound(static_cast<uint16_t>(port));
}

int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
}  // namespace

TEST(SettingsWatch, APortChangeMovesTheListenersToTheNewPorts) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output() << w.d.LogText();
  const int oldRealTime = std::stoi(w.keys[5].second), oldIntercom = std::stoi(w.keys[6].second);
  ASSERT_TRUE(UdpPortTaken(oldRealTime));
  ASSERT_TRUE(UdpPortTaken(oldIntercom));
  const int newIntercom = FreeUdpPort();
  w.Write({{"IntercomPort", std::to_string(newIntercom)}});
  ASSERT_TRUE(
      w.d.WaitForLog("Creating UDP Intercom Thread: Port: " + std::to_string(newIntercom), 5s))
      << w.d.LogText();
  EXPECT_TRUE(
      WaitUntil([&] { return UdpPortTaken(newIntercom) && !UdpPortTaken(oldIntercom); }, 3s));
  // The unchanged real-time port is served again, by the new listeners.
  EXPECT_EQ(w.d.CountInLog("Creating UDP Listener Thread: Port: " + std::to_string(oldRealTime)),
            2);
  EXPECT_TRUE(UdpPortTaken(oldRealTime));
  EXPECT_TRUE(UdpPortTaken(oldRealTime + 1));
  EXPECT_TRUE(w.d.Running());
}

TEST(SettingsWatch, AQuietFileRewrittenInPlaceToTheSameSizeIsStillSeen) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output() << w.d.LogText();
  // Left alone for longer than the daemon waits before it trusts the stamp:
  // from here on it sleeps until it hears of a change, and then only looks
  // at the file's stamp while nothing changes.
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(w.Sleeps());
  const std::string oldIntercom = w.keys[6].second;
  std::string port;
  do port = std::to_string(FreeUdpPort());
  while (port.size() != oldIntercom.size() || port == oldIntercom);
  w.Set("IntercomPort", port);
  const std::string text = w.Text();
  ASSERT_EQ(fs::file_size(w.Ini()), text.size());
  {
    // Same inode, same size: only the time stamps tell.
    std::fstream f(w.Ini(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(text.data(), std::streamsize(text.size()));
  }
  EXPECT_TRUE(w.d.WaitForLog("Creating UDP Intercom Thread: Port: " + port, 5s)) << w.d.LogText();
}

// A sleeping loop takes a change as soon as it has settled, as a loop that
// passes four times a second does (two looks a pass apart), and sleeps again.
TEST(SettingsWatch, ASleepingLoopTakesAChangeWithinAPass) {
  WatchedDaemon w;
  ASSERT_TRUE(w.Ready()) << w.d.Output() << w.d.LogText();
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(w.Sleeps());
  for (const char* name : {"Other Speakers", "Speakers"}) {
    const auto t0 = std::chrono::steady_clock::now();
    w.Write({{"SoundDeviceName", name}});
    ASSERT_TRUE(w.d.WaitForLog(std::string("Sound device changed to: ") + name, 5s))
        << w.d.LogText();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Two looks 250 ms apart and the log's flush, with room for a busy machine.
    EXPECT_LT(ms, 1500) << name;
    ASSERT_TRUE(w.Sleeps()) << name;
  }
}

TEST(SettingsWatch, RtpFollowsItsSwitchAndTogglingLeavesOneReceiverAndNoThreadBehind) {
  const int first = FreeUdpPort();
  WatchedDaemon w({{"EnableRTP", "1"}, {"RTPPort", std::to_string(first)}});
  ASSERT_TRUE(w.Ready()) << w.d.Output() << w.d.LogText();
  ASSERT_TRUE(UdpPortTaken(first));
  const int baseline = ThreadCount(w.d.pid());

  // A new port alone changes nothing; the running receiver keeps its port.
  const int second = FreeUdpPort();
  w.Write({{"RTPPort", std::to_string(second)}});
  ASSERT_TRUE(w.Passes(4));
  EXPECT_TRUE(UdpPortTaken(first));
  EXPECT_FALSE(UdpPortTaken(second));

  w.Write({{"EnableRTP", "0"}});
  EXPECT_TRUE(WaitUntil([&] { return !UdpPortTaken(first); }, 5s));
  w.Write({{"EnableRTP", "1"}});
  EXPECT_TRUE(WaitUntil([&] { return UdpPortTaken(second); }, 5s));

  for (int i = 0; i < 6; ++i) {
    w.Write({{"EnableRTP", i % 2 ? "1" : "0"}});
    ASSERT_TRUE(w.Passes(3));  // acted on
  }
  EXPECT_TRUE(WaitUntil([&] { return UdpPortTaken(second); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(w.d.pid()) == baseline; }, 5s))
      << ThreadCount(w.d.pid()) << " threads, " << baseline << " at the start";
  EXPECT_TRUE(w.d.Running());
  EXPECT_EQ(w.d.Stop(), 0);
}
