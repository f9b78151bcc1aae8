// The settings file's watch: a notice for each way the file can change, none
// for its neighbours, and none after the watch is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// A settings file in a folder of its own, watched, its notices counted.
struct WatchedFile {
  TempDir dir;
  std::string folder = dir.file("app");
  std::string file = folder + "/tolvane.ini";
  Counted c;
  std::unique_ptr<FileWatch> watch;
  WatchedFile() {
    fs::create_directories(folder);
    Write(file, "[Main]\n");
    watch = std::make_unique<FileWatch>(file, c.Count());
  }
};

TEST(FileWatch, EachWayOfChangingTheFileIsNoticed) {
  const struct {
    const char* how;
    std::function<void(const std::string& folder, const std::string& file)> change;
  } rows[] = {
      {"rewritten in place", [](auto&, auto& f) { Write(f, "[Main]\nServerPort=1\n"); }},
      {"replaced by a rename",
       [](auto& d, auto& f) {
         Write(d + "/new.tmp", "[Main]\nServerPort=2\n");
         fs::rename(d + "/new.tmp", f);
       }},
      {"removed", [](auto&, auto& f) { fs::remove(f); }},
#ifndef _WIN32
      // Under Wine a permission change raises no attribute notice; not yet
      // seen on Windows itself.
      {"rights changed",
       [](auto&, auto& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write); }},
#endif
  };
  for (const auto& r : rows) {
    WatchedFile w;
    ASSERT_TRUE(w.watch->Reliable()) << r.how;
    r.change(w.folder, w.file);
    EXPECT_TRUE(w.c.WaitFor(1)) << r.how;
  }
}

TEST(FileWatch, OtherFilesOfTheFolderAreNotNoticed) {
#ifdef _WIN32
  GTEST_SKIP() << "a change notice on Windows names no file: the folder's every change counts";
#endif
  WatchedFile w;
  ASSERT_TRUE(w.watch->Reliable());
  for (int i = 0; i < 20; ++i) Write(w.folder + "/logs-" + std::to_string(i) + ".log", "line\n");
  // The file itself last: its notice comes after every other one was read.
  Write(w.file, "[Main]\nBuffers=12000\n");
  ASSERT_TRUE(w.c.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  // Open, write and close of the file: at most a few notices, all its own.
  EXPECT_LE(w.c.notices.load(), 3);
}

TEST(FileWatch, NothingIsNoticedAfterTheWatchIsGone) {
  WatchedFile w;
  Write(w.file, "[Main]\nEnableRTP=1\n");
  ASSERT_TRUE(w.c.WaitFor(1));
  w.watch.reset();
  const int before = w.c.notices.load();
  Write(w.file, "[Main]\nEnableRTP=0\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.c.notices.load(), before);
}

TEST(FileWatch, AFolderThatCannotBeWatchedIsNotReliable) {
  Counted c;
  FileWatch watch("/nonexistent-ordwyn-folder/tolvane.ini", c.Count());
  EXPECT_FALSE(watch.Reliable());
}

TEST(FileWatch, TheFolderGoingAwayEndsReliability) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the removed folder's watch reports nothing; the loop's own "
                  "look every 30 s is what remains";
#endif
  WatchedFile w;
  ASSERT_TRUE(w.watch->Reliable());
  fs::remove_all(w.folder);
  // The owner hears of it and from then on looks by itself.
  EXPECT_TRUE(w.c.WaitFor(1));
  EXPECT_TRUE(WaitUntil([&] { return !w.watch->Reliable(); }, 5s));
}

}  // namespace
