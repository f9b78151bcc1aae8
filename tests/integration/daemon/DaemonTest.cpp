// The daemon as systemd runs it: start-up in an application folder, its
// files and logs, signals, the single-instance guard and the install switches.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "platform/system/SingleInstance.h"
#include "tests/support/Daemon.h"
#include "tests/support/NotifySocket.h"

namespace fs = std::filesystem;

namespace {
// The exact text written on a first start with no settings file; it is compared byte for byte, so
// any change to a default, a key or the key order changes this string.
const char* kIni =
    "[Main]\nSoundDeviceType=1\nSoundDevice=-1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\n"
    "RealTimePort=17347\nIntercomPort=3030\nBuffers=12000\nSoundDeviceName=\nEnableRTP=1\nRTPPort="
    "9106\n";

// Settings that keep the daemon off the network: no server, no listeners.
void writeQuietSettings(const std::string& folder) {
  WriteSettingsFile(
      folder,
      {{"ServerIP", "127.0.0.1"}, {"ServerPort", "1"}, {"RealTimeAudio", "0"}, {"EnableRTP", "0"}});
}
}  // namespace

// No settings file exists here, so the daemon must write the defaults itself; the IntercomPort log
// line is awaited before the file is read.
TEST(Daemon, FirstStartWritesSettingsAndLogsHeaderSettingsThenRunsUntilSigterm) {
  TempDir dir;
  Daemon d(dir.path());
  d.Start();
  ASSERT_TRUE(d.WaitForLog("IntercomPort: 3030", 10s)) << d.Output() << d.LogText();
  EXPECT_EQ(ReadTextFile(dir.file("tolvane.ini")), kIni);

  std::string log = d.LogText();
  // The log must begin with a timestamped start line, then CRLF, then the operating-system
  // section; log lines end in \r\n.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Starting Ordwyn Client\r\n=== Operating system)")))
      << log;
  // A missing section yields npos, the largest value, so the chain of EXPECT_LT fails for it, e.g.
  // a missing memory section makes mem less than dump false; the explicit npos check covers the
  // last one.
  auto os = log.find("=== Operating system"), cpu = log.find("=== Processor"),
       mem = log.find("=== Memory"),
       dump = log.find(
           "Ordwyn Service Client Version: Ordwyn Client Service 3.1\r\nSound Device: -1\r\n");
  EXPECT_LT(os, cpu);
  EXPECT_LT(cpu, mem);
  EXPECT_LT(mem, dump);
  EXPECT_NE(dump, std::string::npos);
  EXPECT_TRUE(d.WaitForEvent("INFO Starting Ordwyn Client", 2s));

  // Timing Stop shows SIGTERM ends the main loop promptly rather than at the Stop timeout.
  auto start = std::chrono::steady_clock::now();
  auto status = d.Stop(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << d.Output();
  EXPECT_LT(took, 3s);  // about a second; wide margin for a loaded machine
  EXPECT_NE(d.LogText().find(" Exiting service\r\n"), std::string::npos);
  // A clean exit leaves no "logging shutting down" line in the file log.
  EXPECT_EQ(d.LogText().find("logging shutting down"), std::string::npos);
  EXPECT_NE(d.EventLogText().find("INFO Exiting service"), std::string::npos);
}

namespace {
// A quiet daemon reporting to a stand-in for systemd's socket, paused.
struct PausedDaemon {
  // Members are built in declaration order, so the folder exists before the notify socket is bound
  // in it and before the daemon is told its path.
  TempDir dir;
  NotifySocket notify{dir.file("notify.sock")};
  Daemon d{dir.path(), {{"NOTIFY_SOCKET", dir.file("notify.sock")}}};
  // The ASSERTs here only return from this helper on failure, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  void StartAndPause() {
    writeQuietSettings(dir.path());
    d.Start();
    // READY and a first watchdog ping come before the pause, so the later pings prove feeding goes
    // on while paused.
    ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << d.Output();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    // SIGUSR1 pauses the daemon; the status line then reads Paused.
    d.Signal(SIGUSR1);
    ASSERT_TRUE(notify.WaitFor("STATUS=Paused", 5s));
  }
};
}  // namespace

TEST(Daemon, ReportsToSystemdAndPausesAndContinuesOnSignals) {
  PausedDaemon p;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPause());
  // Paused: the loop stands still but the watchdog is still fed.
  int pings = p.notify.Count("WATCHDOG=1");
  EXPECT_TRUE(WaitUntil([&] { return p.notify.Count("WATCHDOG=1") > pings; }, 5s));
  EXPECT_TRUE(p.d.Running());

  // SIGUSR2 continues; the status no longer mentions Paused.
  p.d.Signal(SIGUSR2);
  // Continuing shows the service's own status line again.
  EXPECT_TRUE(
      WaitUntil([&] { return p.notify.LastStatus().find("Paused") == std::string::npos; }, 5s))
      << p.notify.LastStatus();
  EXPECT_NE(p.notify.LastStatus().find("multicast channels"), std::string::npos)
      << p.notify.LastStatus();

  EXPECT_EQ(p.d.Stop(10s), std::optional<int>(0));
  // STOPPING=1 is sent as part of ending.
  EXPECT_TRUE(p.notify.WaitFor("STOPPING=1", 2s));
}

TEST(Daemon, FeedsASystemdWatchdogAsOftenAsItAsksNotEveryPass) {
  TempDir dir;
  NotifySocket notify{dir.file("notify.sock")};
  // A 2 s watchdog wants a ping every 0.5 s; the loop passes every 0.25 s.
  Daemon d{dir.path(), {{"NOTIFY_SOCKET", dir.file("notify.sock")}, {"WATCHDOG_USEC", "2000000"}}};
  writeQuietSettings(dir.path());
  d.Start();
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << d.Output();
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
  // Pings are counted from the first one onward, so start-up time does not count against the
  // window.
  const int before = notify.Count("WATCHDOG=1");
  std::this_thread::sleep_for(4s);
  const int pings = notify.Count("WATCHDOG=1") - before;
  // Bounds of 5 and 10 around the expected 8 leave room for scheduling while still telling pings
  // on demand from pings every pass.
  EXPECT_GE(pings, 5);   // never late: 8 expected
  EXPECT_LE(pings, 10);  // every pass would be 16
  EXPECT_EQ(d.Stop(10s), std::optional<int>(0));
}

// SIGTERM must end the daemon even while SIGUSR1 holds the loop still.
TEST(Daemon, StopArrivingWhilePausedStillEndsIt) {
  PausedDaemon p;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPause());
  EXPECT_EQ(p.d.Stop(10s), std::optional<int>(0));
  EXPECT_TRUE(p.d.WaitForLog("Exiting service", 2s));
}

// The test process creates the segment first; AlreadyExisted false proves no other holder, so the
// daemon started below meets an existing one.
TEST(Daemon, CopyStartedWhileAnotherIsInsideItsGuardEndsAtOnce) {
  TempDir dir;
  {
    // This test process plays the copy that is inside its check right now.
    NamedSharedMemory held("Ordwyn Audio Client", 4096);
    ASSERT_TRUE(held.Valid());
    ASSERT_FALSE(held.AlreadyExisted());
    Daemon second(dir.path(), {{"ORDWYN_INSTANCE_NAME", ""}});  // the real name
    second.Start();
    // The copy must exit with status 0 within 5 s and create neither the settings file nor the
    // logs folder, so the check comes before any file work.
    auto status = second.WaitExit(5s);
    ASSERT_TRUE(status) << "the second copy kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(dir.file("tolvane.ini")));
    EXPECT_FALSE(fs::exists(dir.file("logs")));
  }
  // Once nobody is inside the check, copies start normally, side by side.
  TempDir other;
  writeQuietSettings(dir.path());
  writeQuietSettings(other.path());
  Daemon a(dir.path(), {{"ORDWYN_INSTANCE_NAME", ""}}),
      b(other.path(), {{"ORDWYN_INSTANCE_NAME", ""}});
  a.Start();
  ASSERT_TRUE(a.WaitForLog("Starting Ordwyn Client", 10s));
  b.Start();
  ASSERT_TRUE(b.WaitForLog("Starting Ordwyn Client", 10s));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

TEST(Daemon, GarbageSettingsStillStart) {
  TempDir dir;
  // The content mixes control bytes, an unclosed section header, non-numeric values, an empty port
  // and a 50000-digit port; the defaults must stand in, and the file must afterwards hold
  // ServerPort=17344.
  WriteTextFile(
      dir.file("tolvane.ini"),
      "\x01\x02 not an "
      "ini\n[Main\nBuffers=lots\nRealTimeAudio=maybe\n[Main]\nServerPort=\nRealTimePort=" +
          std::string(50000, '9') + "\nEnableRTP=0\nRealTimeAudio=0\n");
  Daemon d(dir.path());
  d.Start();
  ASSERT_TRUE(d.WaitForLog("IntercomPort: 3030", 10s)) << d.Output();
  EXPECT_NE(d.LogText().find("Server Port: 17344"), std::string::npos);
  EXPECT_NE(d.LogText().find("RealTimePort: 17347"), std::string::npos);
  EXPECT_NE(ReadTextFile(dir.file("tolvane.ini")).find("ServerPort=17344"), std::string::npos);
  EXPECT_EQ(d.Stop(), 0);
}

TEST(Daemon, SettingsFileThatCannotBeWrittenAtFirstStartEndsWithAClearMessage) {
  TempDir dir;
  // A non-empty folder sits at the settings path, so writing the file fails; the daemon must exit
  // with status 1 and name the path.
  fs::create_directories(dir.file("tolvane.ini/blocked"));  // a folder where the file should be
  Daemon d(dir.path());
  d.Start();
  auto status = d.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(d.Output().find("Unable to write to " + dir.file("tolvane.ini")), std::string::npos)
      << d.Output();
}

TEST(Daemon, ReadOnlyApplicationFolderRunsWithoutItsFileLog) {
  TempDir dir;
  writeQuietSettings(dir.path());
  // A read-only bind mount in a mount namespace of its own: root ignores file modes.
  auto probe = RunProcess({"/usr/bin/unshare", "-m", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.output;
  // Run the daemon through unshare so the read-only view is its own.
  std::string script = "mount --bind '" + dir.path() + "' '" + dir.path() +
                       "' && mount -o remount,bind,ro '" + dir.path() +
                       "' && exec timeout --preserve-status -s TERM 3 " + TOLVANE_BIN;
  // Registry and event log live beside the folder, outside the read-only view, so the event log
  // can record the failed file log; the memory sink needs no device.
  auto r = RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script},
                      {{"ORDWYN_APPFOLDER", dir.path() + "/"},
                       {"ORDWYN_REGISTRY_FILE", dir.path() + "-registry.ini"},
                       {"ORDWYN_EVENTLOG_FILE", dir.path() + "-events.log"},
                       {"ORDWYN_AUDIO_SINK", "memory"}},
                      20s);
  EXPECT_EQ(r.status, 0) << r.output;  // ran until the TERM, then ended cleanly
  std::string events = ReadTextFile(dir.path() + "-events.log");
  EXPECT_NE(events.find("ERROR Unable to create log file"), std::string::npos) << events;
  EXPECT_NE(events.find("INFO Exiting service"), std::string::npos) << events;
  EXPECT_FALSE(fs::exists(dir.file("logs")));
  // These sibling files are outside the TempDir, so they are removed by hand.
  fs::remove(dir.path() + "-registry.ini");
  fs::remove(dir.path() + "-events.log");
}

TEST(DaemonCommandLine, UnknownArgumentsGiveUsageAndStatus2) {
  // Cases are an unknown flag, a switch without a leading dash, and two switches at once; each
  // must give status 2 and usage text, and args[0] labels a failure.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"install"}, {"-install", "-uninstall"}}) {
    std::vector<std::string> argv{TOLVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.output.find("Usage:"), std::string::npos);
  }
  auto help = RunProcess({TOLVANE_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("-install"), std::string::npos);
  auto version = RunProcess({TOLVANE_BIN, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "Ordwyn Client Service 3.1\n");
}

// ORDWYN_UNIT_DIR sends the unit file into the temporary folder.
TEST(DaemonCommandLine, InstallAndUninstallWriteAndRemoveTheUnit) {
  TempDir dir;
  std::map<std::string, std::string> env{{"ORDWYN_UNIT_DIR", dir.path()}};
  // "/INSTALL" shows a slash prefix and upper case are accepted.
  auto r = RunProcess({TOLVANE_BIN, "/INSTALL"}, env);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("installed"), std::string::npos);
  std::string unit = ReadTextFile(dir.file("OrdwynClient.service"));
  EXPECT_NE(unit.find("Description=Ordwyn Client\n"), std::string::npos);
  // ExecStart must hold the canonical path of the binary.
  EXPECT_NE(unit.find(std::string("ExecStart=") + fs::canonical(TOLVANE_BIN).string() + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

  // "-Uninstall" in mixed case with "silent" must succeed and print nothing; a second uninstall,
  // with no unit left, must fail.
  r = RunProcess({TOLVANE_BIN, "-Uninstall", "silent"}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(fs::exists(dir.file("OrdwynClient.service")));
  r = RunProcess({TOLVANE_BIN, "-uninstall"}, env);
  EXPECT_NE(r.status, 0);
}

TEST(Daemon, RunsOnWithoutASoundCardAndSaysWhy) {
  TempDir dir;
  writeQuietSettings(dir.path());
  // An ALSA configuration whose default device cannot be opened, as on a PC without a card.
  fs::create_directories(dir.file("xdg/alsa"));
  WriteTextFile(dir.file("xdg/alsa/asoundrc"), "pcm.!default { type hw; card 97 }\n");
  // XDG_CONFIG_HOME points at the folder holding the asoundrc written above.
  Daemon d(dir.path(), {{"ORDWYN_AUDIO_SINK", "alsa"}, {"XDG_CONFIG_HOME", dir.file("xdg")}});
  d.Start();
  ASSERT_TRUE(d.WaitForLog("Unable to initialize sound card: ", 10s)) << d.LogText() << d.Output();
  std::string log = d.LogText();
  // The device name after the colon is empty in this line.
  EXPECT_NE(log.find(" Unable to find sound device: \r\n"), std::string::npos) << log;
  // The device lookup is reported before the card initialisation failure.
  EXPECT_LT(log.find("Unable to find sound device: "),
            log.find("Unable to initialize sound card: "));
  // Without a sound card the daemon keeps running and still stops with status 0.
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(d.Stop(), 0);
}
