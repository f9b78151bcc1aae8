// The settings file guard: a file is taken only once it has stayed the same
// from one look to the next, and its stamp is trusted in place of a read only
// once the file has been quiet for a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/system/FileContent.h"
#include "service/SettingsWatch.h"
#include "tests/support/SpecialFiles.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
class SettingsFileGuardTest : public ::testing::Test {
 protected:
  // The machine's clock moved on by `ahead`: how long the file seems to have
  // been left alone, without waiting for it.
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + ahead;
  }
  std::optional<std::string> Read(const std::string& path, std::size_t maxBytes) {
    ++reads;
    return ReadRegularFile(path, maxBytes);
  }
  void Write(const std::string& text) { WriteTextFile(path, text); }

  TempDir dir;
  const std::string path = dir.file("tolvane.ini");
  std::chrono::seconds ahead{0};
  int reads = 0;
  SettingsFileGuard guard{[this] { return Now(); },
                          [this](const std::string& p, std::size_t max) { return Read(p, max); }};
};
}  // namespace

TEST_F(SettingsFileGuardTest, TakesAFileOnlyOnceTwoLooksSawTheSameContent) {
  EXPECT_FALSE(guard.Settled(path)) << "no file yet";
  Write("[Main]\nServerIP=");
  EXPECT_FALSE(guard.Settled(path)) << "first look: nothing to compare with";
  Write("[Main]\nServerIP=10.0.0.1\n");  // the writer was still at it
  EXPECT_FALSE(guard.Settled(path));
  ASSERT_TRUE(guard.Settled(path));
  EXPECT_EQ(guard.Content(), "[Main]\nServerIP=10.0.0.1\n");

  Write("[Main]\nServerIP=10.0.0.2\n");
  EXPECT_FALSE(guard.Settled(path)) << "a change takes effect one look later";
  ASSERT_TRUE(guard.Settled(path));
  EXPECT_EQ(guard.Content(), "[Main]\nServerIP=10.0.0.2\n");

  fs::remove(path);
  EXPECT_FALSE(guard.Settled(path));
  Write("[Main]\nServerIP=10.0.0.2\n");
  EXPECT_FALSE(guard.Settled(path)) << "a file that went away is looked at afresh";
  EXPECT_TRUE(guard.Settled(path));
}

TEST_F(SettingsFileGuardTest, NeverSettlesOnWhatIsNotAReadableRegularFile) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(path); }},
      {"a file over 1 MiB", [&] { Write(std::string((1 << 20) + 1, 'x')); }},
  };
  // Held for the whole test: each case's maker refers to its entry.
  const std::vector<SpecialFile> specials = SystemSpecialFiles();
  for (const SpecialFile& special : specials)
    cases.push_back({special.what, [&] { ASSERT_TRUE(special.make(path)) << special.what; }});
  for (const Case& c : cases) {
    fs::remove_all(path);
    c.make();
    ahead = 60s;
    for (int look = 0; look < 3; ++look) EXPECT_FALSE(guard.Settled(path)) << c.what;
  }
}

TEST_F(SettingsFileGuardTest, ReadsEachLookWhileTheFileIsYoungAndOnlyLooksOnceItIsQuiet) {
  Write("[Main]\nBuffers=9000\n");
  ahead = 1s;  // written a second ago: a rewrite may still keep this stamp
  for (int look = 0; look < 4; ++look) guard.Settled(path);
  EXPECT_EQ(reads, 4);
  EXPECT_TRUE(guard.Settled(path));

  ahead = 10s;  // long quiet: any later write gives the file a new stamp
  EXPECT_TRUE(guard.Settled(path));
  const int readsWhenTrusted = reads;
  for (int look = 0; look < 4; ++look) {
    EXPECT_TRUE(guard.Settled(path));
    EXPECT_EQ(guard.Content(), "[Main]\nBuffers=9000\n");
  }
  EXPECT_EQ(reads, readsWhenTrusted) << "an unchanged stamp stands for the content";

  // A write gives a new stamp: the file is read again and has to settle anew.
  Write("[Main]\nBuffers=12000\n");
  EXPECT_FALSE(guard.Settled(path));
  EXPECT_EQ(reads, readsWhenTrusted + 1);
  EXPECT_TRUE(guard.Settled(path));
  EXPECT_EQ(guard.Content(), "[Main]\nBuffers=12000\n");
}
