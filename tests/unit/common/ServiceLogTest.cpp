// The service log: file names, line layout, rotation and the flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "platform/system/LocalTime.h"
#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::string> logNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A clock that stands still until the test moves it, wall and monotonic time alike.
class ManualClock : public LogClock {
 public:
  explicit ManualClock(std::time_t wall) : wall_(wall) {}
  std::time_t WallTime() const override { return wall_; }
  std::chrono::steady_clock::time_point Ticks() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks_));
  }
  void Advance(std::chrono::seconds by) {
    wall_ += by.count();
    ticks_ += by.count();
  }

 private:
  std::atomic<std::time_t> wall_;
  std::atomic<std::int64_t> ticks_{0};
};

// 2026-03-14 09:26:53 in the machine's time zone.
std::time_t March14() {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 26;
  local.tm_sec = 53;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.AppFolder = dir.path() + "/";
    Settings.LoggingEnabled = true;
    Settings.DetailLogging = true;
  }
  std::string logs() const { return dir.path() + "/logs"; }
  std::string text() const {
    std::string all;
    for (const auto& n : logNames(logs())) all += ReadTextFile(logs() + "/" + n);
    return all;
  }
  TempDir dir;
};

// A writer of its own on a clock the test moves: rotation and counts without
// waiting for seconds to pass.
class ServiceLogOnClock : public ServiceLog {
 protected:
  void StartWriter() {
    fs::create_directories(logs());
    writer.Start(logs());
  }
  void Line(const std::string& text) { writer.Queue(true, text); }
  // Moves the clock on once what is queued is written (a line is stamped when
  // it is written), and lets the writer run the checks that fall due.
  void Pass(std::chrono::seconds time) {
    writer.Flush();
    clock->Advance(time);
    writer.Flush();
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(March14());
  ServiceLogWriter writer{clock};
};
}  // namespace

TEST_F(ServiceLog, FileNamedByStartTimeAndLinesStampedWithCrLf) {
  StartServiceLog();
  LogLine("Starting Ordwyn Client");
  LogDetail("Pinging server");
  LogLine("ends in newline\n");
  FlushServiceLog();
  auto names = logNames(logs());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)")))
      << names[0];
  std::string t = text();
  std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Starting Ordwyn Client\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Pinging server\r\n.* ends in newline\n)");
  EXPECT_TRUE(std::regex_match(t, line)) << t;
  // The stamp's date part is the file's date.
  EXPECT_EQ(t.substr(0, 10), names[0].substr(0, 10));
}

TEST_F(ServiceLog, SettingsDumpHasNoStampAndStopWritesNothingMore) {
  StartServiceLog();
  Settings.VersionText = "Ordwyn Client Service 3.1";
  Settings.SoundDevice = -1;
  Settings.RealTimeAudio = false;
  LogSettings();
  Settings.DetailLogging = false;
  LogDetail("hidden detail");
  Settings.DetailLogging = true;
  StopServiceLog();
  LogLine("after stop");
  LogDetail("after stop");
  FlushServiceLog();
  std::string t = text();
  EXPECT_EQ(
      t.find("Ordwyn Service Client Version: Ordwyn Client Service 3.1\r\nSound Device: -1\r\n"),
      0u)
      << t;
  EXPECT_NE(t.find("\r\nRealTimeAudio: False\r\n"), std::string::npos);
  EXPECT_EQ(t.find("hidden detail"), std::string::npos);
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d\d:\d\d:\d\d  logging shutting down\r\n)")))
      << t;
  EXPECT_EQ(t.find("after stop"), std::string::npos);
  EXPECT_FALSE(Settings.LoggingEnabled);
}

TEST_F(ServiceLogOnClock, FileNamedByTheClockAndLinesStampedByIt) {
  StartWriter();
  Line("Starting Ordwyn Client");
  Pass(2s);
  Line("two seconds on");
  writer.Flush();
  EXPECT_EQ(logNames(logs()), std::vector<std::string>{"2026-03-14 09.26.53.log"});
  EXPECT_EQ(text(),
            "2026-03-14 09:26:53 Starting Ordwyn Client\r\n2026-03-14 09:26:55 two seconds on\r\n");
}

TEST_F(ServiceLogOnClock, KeepsFiveFilesDeletingSmallestNamesFirst) {
  fs::create_directories(logs());
  for (const char* n :
       {"2000-01-01 00.00.01.log", "2000-01-01 00.00.02.log", "2000-01-01 00.00.03.log",
        "2000-01-01 00.00.04.log", "2000-01-01 00.00.05.log", "keep.txt"})
    WriteTextFile(logs() + "/" + n, "old\n");
  StartWriter();
  writer.Flush();
  EXPECT_EQ(logNames(logs()).size(), 6u) << "the files are checked once a second";
  Pass(1s);
  auto names = logNames(logs());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front(), "2000-01-01 00.00.02.log");
  EXPECT_EQ(names.back(), "2026-03-14 09.26.53.log");
  EXPECT_TRUE(fs::exists(logs() + "/keep.txt"));
}

TEST_F(ServiceLogOnClock, StartsANewFileAfter250000Bytes) {
  StartWriter();
  for (int i = 0; i < 2600; ++i) Line(std::string(100, 'x') + std::to_string(i));
  writer.Flush();
  const auto first = logNames(logs());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(fs::file_size(logs() + "/" + first[0]), 250000u);
  // The size is checked once a second, and the next file takes that second's name.
  Pass(1s);
  Line("in the new file");
  writer.Flush();
  const auto names = logNames(logs());
  ASSERT_EQ(names, (std::vector<std::string>{first[0], "2026-03-14 09.26.54.log"}));
  EXPECT_EQ(ReadTextFile(logs() + "/" + names[1]), "2026-03-14 09:26:54 in the new file\r\n");
}

TEST(LogSafe, EscapesControlCharactersAndCutsLongTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.mp3", "plain name.mp3"},
      {"a\r\n2024-01-31 14:05:09 Starting Ordwyn Client",
       "a\\r\\n2024-01-31 14:05:09 Starting Ordwyn Client"},
      {std::string("nul\0tab\tdel\x7f\x1b", 13), "nul\\x00tab\\tdel\\x7f\\x1b"},
      {"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "... (cut, 201 bytes)"},
      // Characters are counted, not bytes: a cut never splits one.
      {std::string(150, 'x') +
           [] {
             std::string u;
             for (int i = 0; i < 60; ++i) u += "\xc3\xa9";
             return u;
           }(),
       std::string(150, 'x') +
           [] {
             std::string u;
             for (int i = 0; i < 50; ++i) u += "\xc3\xa9";
             return u;
           }() +
           "... (cut, 270 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << c.in;
  EXPECT_EQ(LogSafe(std::string(60'000'000, 'A')).size(),
            200 + std::string("... (cut, 60000000 bytes)").size());
}

TEST_F(ServiceLog, ARunOfOneLineIsTheFirstAndACount) {
  StartServiceLog();
  LogLine("Buffer overflow");
  for (int i = 0; i < 999; ++i) LogLine("Buffer overflow");
  LogLine("something else");
  LogLine("Buffer overflow");
  FlushServiceLog();
  const std::string t = text();
  EXPECT_TRUE(std::regex_search(
      t, std::regex(R"(:\d\d Buffer overflow\r\n[-0-9 :]+ \.\.\. repeated 999 times\r\n)"
                    R"([-0-9 :]+ something else\r\n[-0-9 :]+ Buffer overflow\r\n$)")))
      << t;
}

TEST_F(ServiceLogOnClock, ARunThatGoesOnIsCountedOnceASecondUntilASecondWithoutIt) {
  StartWriter();
  Line("flood");
  writer.Flush();
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 100; ++i) Line("flood");
    // Counted by the check that falls due, before the flush would count it.
    clock->Advance(1s);
    writer.Flush();
  }
  Pass(1s);
  Line("flood");  // after a second without a copy: a line again
  writer.Flush();
  EXPECT_EQ(text(),
            "2026-03-14 09:26:53 flood\r\n"
            "2026-03-14 09:26:54 ... repeated 100 times\r\n"
            "2026-03-14 09:26:55 ... repeated 100 times\r\n"
            "2026-03-14 09:26:56 ... repeated 100 times\r\n"
            "2026-03-14 09:26:57 flood\r\n");
}

TEST_F(ServiceLogOnClock, ALineRecurringSlowerThanOnceASecondIsWrittenEachTime) {
  StartWriter();
  Line("Pinging server");
  Pass(1s);
  Line("Pinging server");
  Pass(1s);
  Line("Pinging server");
  Line("Pinging server");  // within the same second: counted
  writer.Flush();
  EXPECT_EQ(text(),
            "2026-03-14 09:26:53 Pinging server\r\n"
            "2026-03-14 09:26:54 Pinging server\r\n"
            "2026-03-14 09:26:55 Pinging server\r\n"
            "2026-03-14 09:26:55 ... repeated 1 times\r\n");
}

// The writer stuck on a file that takes nothing (a FIFO nobody reads yet): the
// queue holds 10000 lines, the rest are counted and said to be dropped.
TEST_F(ServiceLogOnClock, AStuckWriterDropsLinesWithACount) {
  fs::create_directories(logs());
  // The name the writer's first file takes on the test's clock.
  const std::string fifo = logs() + "/2026-03-14 09.26.53.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StartWriter();
  for (int i = 0; i < 15000; ++i) Line("line " + std::to_string(i));
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char buf[65536];
    // One more pass once the writer is done: what it wrote last is still in the pipe.
    for (bool last = false; !last;) {
      last = done;
      bool any = false;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0; any = true)
        got.append(buf, static_cast<size_t>(n));
      if (!any) std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  });
  writer.Flush();
  done = true;
  reader.join();
  EXPECT_EQ(CountOccurrences(got, "\r\n"), 10001)
      << got.substr(got.size() - std::min<size_t>(got.size(), 300));
  EXPECT_NE(got.find(" line 9999\r\n"), std::string::npos);
  EXPECT_EQ(got.find(" line 10000\r\n"), std::string::npos);
  EXPECT_NE(got.find(" ... 5000 lines dropped\r\n"), std::string::npos);
}
