// The settings file's watch: a notice for each way the file can change, none
// for its neighbours, and none after the watch is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/system/FileWatch.h"
#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {

struct Counted {
  std::atomic<int> notices{0};
  std::function<void()> Count() {
    return [this] { ++notices; };
  }
  bool WaitFor(int n) {
    return WaitUntil([&] { return notices.load() >= n; }, 5s);
  }
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FileWatch, EachWayOfChangingTheFileIsNoticed) {
  const struct {
    const char* how;
    std::function<void(const std::string& dir, const std::string& file)> change;
  } rows[] = {
      {"rewritten in place", [](auto&, auto& f) { Write(f, "[Main]\nServerPort=1\n"); }},
      {"replaced by a rename",
       [](auto& d, auto& f) {
         Write(d + "/new.tmp", "[Main]\nServerPort=2\n");
         fs::rename(d + "/new.tmp", f);
       }},
      {"removed", [](auto&, auto& f) { fs::remove(f); }},
      {"rights changed",
       [](auto&, auto& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write); }},
  };
  for (const auto& r : rows) {
    TempDir dir;
    const std::string file = dir.file("tolvane.ini");
    Write(file, "[Main]\n");
    Counted c;
    FileWatch watch(file, c.Count());
    ASSERT_TRUE(watch.Reliable()) << r.how;
    r.change(dir.path(), file);
    EXPECT_TRUE(c.WaitFor(1)) << r.how;
  }
}

TEST(FileWatch, OtherFilesOfTheFolderAreNotNoticed) {
  TempDir dir;
  const std::string file = dir.file("tolvane.ini");
  Write(file, "[Main]\n");
  Counted c;
  FileWatch watch(file, c.Count());
  ASSERT_TRUE(watch.Reliable());
  for (int i = 0; i < 20; ++i) Write(dir.file("logs-" + std::to_string(i) + ".log"), "line\n");
  // The file itself last: its notice comes after every other one was read.
  Write(file, "[Main]\nBuffers=12000\n");
  ASSERT_TRUE(c.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  // Open, write and close of the file: at most a few notices, all its own.
  EXPECT_LE(c.notices.load(), 3);
}

TEST(FileWatch, NothingIsNoticedAfterTheWatchIsGone) {
  TempDir dir;
  const std::string file = dir.file("tolvane.ini");
  Write(file, "[Main]\n");
  Counted c;
  {
    FileWatch watch(file, c.Count());
    Write(file, "[Main]\nEnableRTP=1\n");
    ASSERT_TRUE(c.WaitFor(1));
  }
  const int before = c.notices.load();
  Write(file, "[Main]\nEnableRTP=0\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.notices.load(), before);
}

TEST(FileWatch, AFolderThatCannotBeWatchedIsNotReliable) {
  Counted c;
  FileWatch watch("/nonexistent-ordwyn-folder/tolvane.ini", c.Count());
  EXPECT_FALSE(watch.Reliable());
}

TEST(FileWatch, TheFolderGoingAwayEndsReliability) {
  TempDir dir;
  const std::string folder = dir.file("app");
  fs::create_directories(folder);
  const std::string file = folder + "/tolvane.ini";
  Write(file, "[Main]\n");
  Counted c;
  FileWatch watch(file, c.Count());
  ASSERT_TRUE(watch.Reliable());
  fs::remove_all(folder);
  // The owner hears of it and from then on looks by itself.
  EXPECT_TRUE(c.WaitFor(1));
  EXPECT_TRUE(WaitUntil([&] { return !watch.Reliable(); }, 5s));
}

}  // namespace
