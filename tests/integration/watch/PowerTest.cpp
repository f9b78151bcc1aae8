// Suspend and resume as logind announces them, on a bus of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/PrivateBus.h"

namespace {
// The daemon writes this line both to its log and to its event log when a suspend is announced.
// The tests count it in both places.
const std::string kHibernation = "Disconnecting client for system hibernation";

// Settings for tests that never need the server connection: port 1 on loopback, with RealTimeAudio
// and EnableRTP off.
void writeQuietSettings(const std::string& folder) {
  WriteSettingsFile(
      folder,
      {{"ServerIP", "127.0.0.1"}, {"ServerPort", "1"}, {"RealTimeAudio", "0"}, {"EnableRTP", "0"}});
}

// User and system CPU time the process has used so far.
double CpuSeconds(pid_t pid) {
  // Reads /proc/<pid>/stat, where utime and stime are fields 14 and 15, counted in clock ticks.
  // The command name may contain spaces, so parsing starts two characters past the last ')', at
  // field 3. For example, 250 ticks with _SC_CLK_TCK at 100 give 2.5 s.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each test gets its own settings folder and its own private bus. A test that rewrites the
// settings must do so before StartDaemon.
class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    writeQuietSettings(dir.path());
    bus = std::make_unique<PrivateBus>(busDir.path());
  }
  std::unique_ptr<Daemon> StartDaemon() {
    // DBUS_SYSTEM_BUS_ADDRESS points the daemon's system-bus traffic at the private bus, where the
    // test's FakeLogind answers.
    auto d = std::make_unique<Daemon>(dir.path(), std::map<std::string, std::string>{
                                                      {"DBUS_SYSTEM_BUS_ADDRESS", bus->Address()}});
    d->Start();
    return d;
  }
  // `bus` is declared after both folders, so it is destroyed before them, and the bus stops before
  // its folder is removed.
  TempDir dir, busDir;
  std::unique_ptr<PrivateBus> bus;
};
}  // namespace

TEST_F(Power, SuspendDropsTheConnectionBeforeTheMachineMaySleepAndResumeTakesTheInhibitorAgain) {
  FakeLogind logind(bus->Address());
  FakeServer server;
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(server.Port())},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "0"}});
  auto d = StartDaemon();
  ASSERT_TRUE(logind.WaitForInhibitors(1, 10s)) << d->Output() << d->LogText();
  ASSERT_TRUE(server.WaitConnections(1, 15s)) << d->LogText();

  // When each of these first held, looked at together every few ms.
  using Clock = std::chrono::steady_clock;
  // Each time point is set once, when its condition is first seen. Polling every 5 ms lets the
  // order of the three events be compared.
  std::optional<Clock::time_point> logged, closed, released;
  const auto announced = Clock::now();
  logind.PrepareForSleep(true);
  // The loop stops after 10 s, or earlier once all three events have been seen.
  while (Clock::now() - announced < 10s && !(logged && closed && released)) {
    const auto now = Clock::now();
    if (!logged && d->EventLogText().find("INFO " + kHibernation) != std::string::npos)
      logged = now;
    if (!closed && server.WaitDisconnected(0ms)) closed = now;
    if (!released && logind.InhibitorsHeld() == 0) released = now;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(logged && closed && released) << d->EventLogText() << d->LogText();
  auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - announced).count());
  };
  std::printf(
      "after the announcement: event log %lld ms, connection closed %lld ms, inhibitor released "
      "%lld ms\n",
      ms(*logged), ms(*closed), ms(*released));
  // The machine is held until the handler has answered, after the disconnection.
  EXPECT_LE(*logged, *released);
  EXPECT_LE(*closed, *released);
  EXPECT_GE(*released - announced, 350ms);  // the handler's 400 ms pause
  EXPECT_LT(*closed - announced, 1500ms);   // about 100 ms; wide margin for a loaded machine
  EXPECT_TRUE(d->WaitForLog(kHibernation, 2s));

  // On resume, the daemon must take a new inhibitor, which makes two Inhibit calls in total, and
  // must reconnect to the server.
  logind.PrepareForSleep(false);
  EXPECT_TRUE(logind.WaitForInhibitors(1, 5s));
  EXPECT_EQ(logind.InhibitCalls(), 2);
  // Back again, as after any lost connection.
  EXPECT_TRUE(server.WaitConnections(2, 15s)) << d->LogText();
  // The pause lets any repeated hibernation line appear before the counts are checked, so a single
  // line is really only one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d->CountInLog(kHibernation), 1);
  EXPECT_EQ(CountOccurrences(d->EventLogText(), kHibernation), 1);

  EXPECT_EQ(d->Stop(), 0);
  // Ending the daemon gives the inhibitor back.
  EXPECT_TRUE(logind.WaitForInhibitors(0, 5s));
}

TEST_F(Power, APausedDaemonWithWorkQueuedIdlesStillAnswersASuspendAndContinues) {
  FakeLogind logind(bus->Address());
  FakeServer server;
  NotifySocket notify{dir.file("notify.sock")};
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(server.Port())},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "0"}});
  // NOTIFY_SOCKET carries the daemon's READY and STATUS notifications to the test. SIGUSR1 pauses
  // the daemon and SIGUSR2 resumes it, as the statuses awaited after each show.
  Daemon d(dir.path(),
           {{"DBUS_SYSTEM_BUS_ADDRESS", bus->Address()}, {"NOTIFY_SOCKET", notify.Path()}});
  d.Start();
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << d.Output();
  ASSERT_TRUE(logind.WaitForInhibitors(1, 10s)) << d.LogText();
  ASSERT_TRUE(server.WaitConnections(1, 15s)) << d.LogText();
  d.Signal(SIGUSR1);
  ASSERT_TRUE(notify.WaitFor("STATUS=Paused", 5s));

  // The server drops the connection: the monitor queues STOPMULTICAST for the
  // paused loop, then connects again.
  server.CloseConnection();
  ASSERT_TRUE(server.WaitConnections(2, 15s)) << d.LogText();
  // CPU time is measured over 3 s while the daemon is paused with a message queued. For example, a
  // loop spinning on one core would use close to 3 s here.
  const double before = CpuSeconds(d.pid());
  std::this_thread::sleep_for(3s);
  const double used = CpuSeconds(d.pid()) - before;
  std::printf("paused with a message queued: %.2f CPU s in 3 s\n", used);
  EXPECT_LT(used, 0.5);  // a spinning pause burns most of a core

  // Even while paused, the daemon must drop the connection, log the suspend, release its
  // inhibitor, and take the inhibitor again on resume.
  logind.PrepareForSleep(true);
  EXPECT_TRUE(server.WaitDisconnected(5s)) << d.LogText();
  EXPECT_TRUE(d.WaitForLog(kHibernation, 5s)) << d.LogText();
  EXPECT_TRUE(logind.WaitForInhibitors(0, 5s));
  logind.PrepareForSleep(false);
  EXPECT_TRUE(logind.WaitForInhibitors(1, 5s));

  d.Signal(SIGUSR2);
  EXPECT_TRUE(
      WaitUntil([&] { return notify.LastStatus().find("Paused") == std::string::npos; }, 5s))
      << notify.LastStatus();
  // The third connection is expected once the daemon is no longer paused.
  EXPECT_TRUE(server.WaitConnections(3, 15s)) << d.LogText();
  EXPECT_EQ(d.Stop(), 0) << d.LogText() << d.Output();
}

// Sends PCMU RTP datagrams round the given loopback ports at about `rate` a
// second until destroyed.
class DatagramFlood {
 public:
  // The sending thread starts at once and runs until the destructor sets `stop_` and joins it, so
  // the flood lasts exactly as long as the object.
  DatagramFlood(std::vector<uint16_t> ports, int rate) : ports_(std::move(ports)) {
    thread_ = std::thread([this, rate] { Run(rate); });
  }
  ~DatagramFlood() {
    stop_ = true;
    thread_.join();
  }
  // `sent_` is atomic because the test thread reads it while the flood thread is still counting.
  long long Sent() const { return sent_; }

 private:
  void Run(int rate) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The packet is 12 bytes of RTP header followed by 160 bytes of payload, with every byte after
    // the first two left at zero.
    uint8_t packet[172] = {0x80, 0x00};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    while (!stop_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The thread sends until the count catches up with elapsed × rate, then sleeps 1 ms. For
      // example, at 50000/s, 0.1 s in, the target is 5000, so each wake sends about 50 datagrams.
      while (sent_ < static_cast<long long>(elapsed * rate)) {
        // The datagrams go to the ports in turn, so each port gets about a quarter of a four-port
        // list.
        to.sin_port = htons(ports_[next++ % ports_.size()]);
        // Byte 3 is the low byte of the RTP sequence number, so successive packets differ.
        packet[3] = static_cast<uint8_t>(sent_);
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent_;
      }
      std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
  }
  std::vector<uint16_t> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

TEST_F(Power, ASuspendDuringADatagramFloodStillDropsTheConnectionWithinASecond) {
  FakeLogind logind(bus->Address());
  FakeServer server;
  const uint16_t realtime = FreeUdpPort(), intercom = FreeUdpPort(), rtp = FreeUdpPort();
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(server.Port())},
                                 {"RealTimeAudio", "1"},
                                 {"RealTimePort", std::to_string(realtime)},
                                 {"IntercomPort", std::to_string(intercom)},
                                 {"EnableRTP", "1"},
                                 {"RTPPort", std::to_string(rtp)}});
  auto d = StartDaemon();
  ASSERT_TRUE(logind.WaitForInhibitors(1, 10s)) << d->Output();
  ASSERT_TRUE(server.WaitConnections(1, 15s)) << d->LogText();
  // The port after `realtime` is also flooded, and the loop below waits until the daemon has bound
  // each of the four ports.
  const std::vector<uint16_t> ports = {realtime, static_cast<uint16_t>(realtime + 1), intercom,
                                       rtp};
  for (uint16_t port : ports)
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(port); }, 10s)) << port;

  DatagramFlood flood(ports, 50000);
  const auto flooding = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the flood is under way
  const auto announced = std::chrono::steady_clock::now();
  logind.PrepareForSleep(true);
  const bool closed = server.WaitDisconnected(5s);
  const auto took = std::chrono::steady_clock::now() - announced;
  const double seconds = std::chrono::duration<double>(took).count();
  // The rate printed is the number sent divided by the whole time since the flood began, not the
  // rate that was asked for.
  const double flooded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flooding).count();
  std::printf(
      "flood of %.0f datagrams/s: connection closed %.0f ms after the suspend announcement\n",
      static_cast<double>(flood.Sent()) / flooded, seconds * 1000);
  ASSERT_TRUE(closed) << d->LogText();
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(d->WaitForLog(kHibernation, 2s));
  // The daemon must still be running after the flood and the suspend.
  EXPECT_TRUE(d->Running());
  logind.PrepareForSleep(false);
  EXPECT_EQ(d->Stop(), 0) << d->LogText();
}

TEST_F(Power, AResumeWithoutASuspendChangesNothing) {
  FakeLogind logind(bus->Address());
  auto d = StartDaemon();
  ASSERT_TRUE(logind.WaitForInhibitors(1, 10s)) << d->Output();
  // A resume arriving without a prior suspend must leave the one inhibitor in place, with no new
  // Inhibit call and no hibernation line.
  logind.PrepareForSleep(false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d->CountInLog(kHibernation), 0);
  EXPECT_EQ(logind.InhibitCalls(), 1);
  EXPECT_EQ(logind.InhibitorsHeld(), 1);
  EXPECT_TRUE(d->Running());
  EXPECT_EQ(d->Stop(), 0);
}

TEST_F(Power, ABusWithoutLogindStillDeliversTheAnnouncement) {
  // Inhibit is refused, so the daemon logs that it has no inhibitor, yet it must still act on the
  // PrepareForSleep signal.
  FakeLogind logind(bus->Address(), false);  // owns the name but refuses Inhibit
  auto d = StartDaemon();
  ASSERT_TRUE(d->WaitForLog("Power events: Unable to take a sleep inhibitor", 10s)) << d->LogText();
  logind.PrepareForSleep(true);
  EXPECT_TRUE(d->WaitForLog(kHibernation, 5s));
  EXPECT_EQ(d->Stop(), 0);
}

TEST(PowerWithoutBus, OneLineAndTheDaemonRunsOn) {
  TempDir dir;
  writeQuietSettings(dir.path());
  Daemon d(dir.path());  // its system bus address leads nowhere
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Power events unavailable", 10s)) << d.LogText();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  // Exactly one "Power events" line within the first second shows the daemon does not keep
  // retrying or logging about the missing bus.
  EXPECT_EQ(d.CountInLog("Power events"), 1) << d.LogText();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Stop(), 0);
  // Stopping must take under 3 s, so nothing waits on the absent bus at shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}
