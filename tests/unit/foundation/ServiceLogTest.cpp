// The service log: file names, line layout, rotation and the flags.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/clientsettings.h"
#include "common/kestlogging.h"
#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {
// Only names ending in .log are collected, and they are sorted, so the rotation checks ignore
// other files. The error_code overload gives an empty list, rather than throwing, while the logs
// folder does not exist yet.
std::vector<std::string> logNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh app folder with logging and detail logging turned on, so its log files
// land in that folder's "logs" subfolder.
class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.AppFolder = dir.path() + "/";
    Settings.LoggingEnabled = true;
    Settings.DetailLogging = true;
  }
  std::string logs() const { return dir.path() + "/logs"; }
  // Joins every log file in sorted name order, which for the date-and-time names is the order in
  // which they were started.
  std::string text() const {
    std::string all;
    for (const auto& n : logNames(logs())) all += ReadTextFile(logs() + "/" + n);
    return all;
  }
  TTempDir dir;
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
  // The name is the start date and time, with dots between the time fields.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.log)"))) << names[0];
  std::string t = text();
  // Each line gets a date and time stamp and ends in CR LF. A message that already ends in a
  // newline keeps it and gets no CR LF added, as the last part of the pattern shows.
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
  // Detail logging is switched off only around this one call, so the test expects the flag to be
  // read on each LogDetail call.
  Settings.DetailLogging = false;
  LogDetail("hidden detail");
  Settings.DetailLogging = true;
  StopServiceLog();
  LogLine("after stop");
  LogDetail("after stop");
  FlushServiceLog();
  std::string t = text();
  // The dump must sit at offset 0 of the text, so these lines carry no stamp.
  EXPECT_EQ(t.find("Ordwyn Service Client Version: Ordwyn Client Service 3.1\r\nSound Device: -1\r\n"), 0u) << t;
  EXPECT_NE(t.find("\r\nRealTimeAudio: False\r\n"), std::string::npos);
  EXPECT_EQ(t.find("hidden detail"), std::string::npos);
  // Stopping writes a stamped shutdown line, with two spaces after the time.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d\d:\d\d:\d\d  logging shutting down\r\n)"))) << t;
  EXPECT_EQ(t.find("after stop"), std::string::npos);
  // Stopping is expected to clear the LoggingEnabled setting, which is why the later LogLine and
  // LogDetail calls write nothing.
  EXPECT_FALSE(Settings.LoggingEnabled);
}

TEST_F(ServiceLog, KeepsFiveFilesDeletingSmallestNamesFirst) {
  fs::create_directories(logs());
  // With five old logs present, starting adds a sixth. Rotation must then delete the smallest name
  // (00.00.01) to get back to five, and keep.txt is not a log, so it stays.
  for (const char* n : {"2000-01-01 00.00.01.log", "2000-01-01 00.00.02.log", "2000-01-01 00.00.03.log",
                        "2000-01-01 00.00.04.log", "2000-01-01 00.00.05.log", "keep.txt"})
    WriteTextFile(logs() + "/" + n, "old\n");
  StartServiceLog();
  FlushServiceLog();
  // Polls for the count, because the test does not rely on the deletion being finished by the time
  // the flush returns.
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
  // Names only resolve to the second, so without this pause the next file could get the same name
  // as the first.
  std::this_thread::sleep_for(1100ms);  // the next file needs a name of its own
  // Each line is about 122 bytes (a 20-character stamp, 100 x's and CR LF), so 2600 lines come to
  // roughly 317200 bytes, well past the 250000-byte limit.
  for (int i = 0; i < 2600; ++i) LogLine(std::string(100, 'x'));
  FlushServiceLog();
  ASSERT_TRUE(WaitUntil([&] { return logNames(logs()).size() == 2; }, 5s));
  LogLine("in the new file");
  FlushServiceLog();
  auto names = logNames(logs());
  EXPECT_EQ(names[0], first[0]);
  // The first file reaches at least the limit, so a new file starts only once the limit has been
  // crossed.
  EXPECT_GE(fs::file_size(logs() + "/" + names[0]), 250000u);
  EXPECT_NE(ReadTextFile(logs() + "/" + names[1]).find("in the new file"), std::string::npos);
}
