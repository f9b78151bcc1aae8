// The service log: file names, line layout, rotation and the flags.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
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
}  // namespace

TEST_F(ServiceLog, FileNamedByStartTimeAndLinesStampedWithCrLf) {
  StartServiceLog();
  LogLine("Starting Ordwyn Client");
  LogDetail("Pinging server");
  LogLine("ends in newline\n");
  FlushServiceLog();
  auto names = logNames(logs());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)"))) << names[0];
  std::string t = text();
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Starting Ordwyn Client\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Pinging server\r\n.* ends in newline\n)");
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
  EXPECT_EQ(t.find("Ordwyn Service Client Version: Ordwyn Client Service 3.1\r\nSound Device: -1\r\n"), 0u) << t;
  EXPECT_NE(t.find("\r\nRealTimeAudio: False\r\n"), std::string::npos);
  EXPECT_EQ(t.find("hidden detail"), std::string::npos);
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d\d:\d\d:\d\d  logging shutting down\r\n)"))) << t;
  EXPECT_EQ(t.find("after stop"), std::string::npos);
  EXPECT_FALSE(Settings.LoggingEnabled);
}

TEST_F(ServiceLog, KeepsFiveFilesDeletingSmallestNamesFirst) {
  fs::create_directories(logs());
  for (const char* n : {"2000-01-01 00.00.01.log", "2000-01-01 00.00.02.log", "2000-01-01 00.00.03.log",
                        "2000-01-01 00.00.04.log", "2000-01-01 00.00.05.log", "keep.txt"})
    WriteTextFile(logs() + "/" + n, "old\n");
  StartServiceLog();
  FlushServiceLog();
  ASSERT_TRUE(WaitUntil([&] { return logNames(logs()).size() == 5; }, 5s));
  auto names = logNames(logs());
  EXPECT_EQ(names.front(), "2000-01-01 00.00.02.log");
  EXPECT_TRUE(fs::exists(logs() + "/keep.txt"));
}

TEST_F(ServiceLog, StartsANewFileAfter250000Bytes) {
  StartServiceLog();
  FlushServiceLog();
  auto first = logNames(logs());
  ASSERT_EQ(first.size(), 1u);
  std::this_thread::sleep_for(1100ms);  // the next file needs a name of its own
  for (int i = 0; i < 2600; ++i) LogLine(std::string(100, 'x') + std::to_string(i));
  FlushServiceLog();
  ASSERT_TRUE(WaitUntil([&] { return logNames(logs()).size() == 2; }, 5s));
  LogLine("in the new file");
  FlushServiceLog();
  auto names = logNames(logs());
  EXPECT_EQ(names[0], first[0]);
  EXPECT_GE(fs::file_size(logs() + "/" + names[0]), 250000u);
  EXPECT_NE(ReadTextFile(logs() + "/" + names[1]).find("in the new file"), std::string::npos);
}

TEST(LogSafe, EscapesControlCharactersAndCutsLongTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.mp3", "plain name.mp3"},
      {"a\r\n2024-01-31 14:05:09 Starting Ordwyn Client", "a\\r\\n2024-01-31 14:05:09 Starting Ordwyn Client"},
      {std::string("nul\0tab\tdel\x7f\x1b", 13), "nul\\x00tab\\tdel\\x7f\\x1b"},
      {"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "... (cut, 201 bytes)"},
      // Characters are counted, not bytes: a cut never splits one.
      {std::string(150, 'x') + [] { std::string u; for (int i = 0; i < 60; ++i) u += "\xc3\xa9"; return u; }(),
       std::string(150, 'x') + [] { std::string u; for (int i = 0; i < 50; ++i) u += "\xc3\xa9"; return u; }() +
           "... (cut, 270 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << c.in;
  EXPECT_EQ(LogSafe(std::string(60'000'000, 'A')).size(), 200 + std::string("... (cut, 60000000 bytes)").size());
}

TEST_F(ServiceLog, ARunOfOneLineIsTheFirstAndACount) {
  StartServiceLog();
  LogLine("Buffer overflow");
  for (int i = 0; i < 999; ++i) LogLine("Buffer overflow");
  LogLine("something else");
  LogLine("Buffer overflow");
  FlushServiceLog();
  const std::string t = text();
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(:\d\d Buffer overflow\r\n[-0-9 :]+ \.\.\. repeated 999 times\r\n)"
                                              R"([-0-9 :]+ something else\r\n[-0-9 :]+ Buffer overflow\r\n$)")))
      << t;
  // A run that goes on is counted once a second, without waiting for its end.
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) {
    LogLine("flood");
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return CountOccurrences(text(), "... repeated") >= 3; }, 3s)) << text();
  EXPECT_EQ(CountOccurrences(text(), "flood"), 1);
  // A line that recurs more slowly than once a second is written each time.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(2100ms);
    LogDetail("Pinging server");
  }
  FlushServiceLog();
  EXPECT_EQ(CountOccurrences(text(), "Pinging server"), 2) << text();
}

// The writer stuck on a file that takes nothing (a FIFO nobody reads yet): the
// queue holds 10000 lines, the rest are counted and said to be dropped.
TEST_F(ServiceLog, AStuckWriterDropsLinesWithACount) {
  fs::create_directories(logs());
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> fifos;
  for (int s = -1; s <= 5; ++s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d %H.%M.%S.log", &tm);
    fifos.push_back(logs() + "/" + name);
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
  }
  StartServiceLog();
  for (int i = 0; i < 15000; ++i) LogLine("line " + std::to_string(i));
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<int> fds;
    for (const auto& f : fifos) fds.push_back(::open(f.c_str(), O_RDONLY | O_NONBLOCK));
    char buf[65536];
    for (bool last = false; !last;) {
      last = done;
      bool any = false;
      for (int fd : fds) {
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0; any = true) got.append(buf, static_cast<size_t>(n));
      }
      if (!any) std::this_thread::sleep_for(5ms);
    }
    for (int fd : fds) ::close(fd);
  });
  FlushServiceLog();
  std::this_thread::sleep_for(200ms);
  done = true;
  reader.join();
  EXPECT_EQ(CountOccurrences(got, "\r\n"), 10001) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
  EXPECT_NE(got.find(" line 9999\r\n"), std::string::npos);
  EXPECT_EQ(got.find(" line 10000\r\n"), std::string::npos);
  EXPECT_NE(got.find(" ... 5000 lines dropped\r\n"), std::string::npos);
}
