#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/StreamedFile.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

struct TempFolder {
  TempDir dir;
  fs::path path{dir.path()};
  std::string Dir() const { return dir.path() + "/"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(StreamedFile, CommitGivesTheCollectedBytesTheFinalNameOnly) {
  TempFolder dir;
  std::ofstream(dir.path / "x.mp3") << "old content that is longer";
  StreamedFile f;
  f.Begin(dir.Dir());
  f.Append(std::string("ab\0c", 4));
  f.Append("");
  f.Append("def");
  EXPECT_EQ(f.Size(), 7u);
  // Until the end the old file is untouched and the new bytes live elsewhere.
  EXPECT_EQ(Slurp(dir.path / "x.mp3"), "old content that is longer");
  EXPECT_EQ(dir.Names().size(), 2u);
  f.Commit(dir.Dir() + "x.mp3");
  EXPECT_FALSE(f.Active());
  EXPECT_EQ(Slurp(dir.path / "x.mp3"), std::string("ab\0cdef", 7));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"x.mp3"});
  EXPECT_EQ(fs::status(dir.path / "x.mp3").permissions() & fs::perms::others_read,
            fs::perms::others_read);
}

// Parts taken for later go out with the next write, in order with the parts
// written at once, however many there are.
TEST(StreamedFile, PartsTakenForLaterAreStoredInOrderWithTheOthers) {
  TempFolder dir;
  std::string source(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 31 + (i >> 9));
  StreamedFile f;
  // Parts of every size up to 70000 bytes, empty ones among them; every
  // fifth written at once from a copy that is gone right after.
  auto feed = [&] {
    size_t at = 0;
    for (int i = 0; at < source.size(); ++i) {
      const size_t n = std::min<size_t>(source.size() - at, (i * 7919) % 70001);
      if (i % 5 == 4) {
        f.Append(std::string(source, at, n));
      } else {
        f.AppendLater(std::string_view(source.data() + at, n));
      }
      if (i % 97 == 0) f.Flush();
      at += n;
    }
  };
  f.Begin(dir.Dir());
  feed();
  // What was taken for later is dropped with the transfer, never written.
  f.AppendLater("unwritten");
  f.Discard();
  EXPECT_TRUE(dir.Names().empty());

  f.Begin(dir.Dir());
  feed();
  EXPECT_EQ(f.Size(), source.size());
  f.Commit(dir.Dir() + "x.mp3");
  const std::string stored = Slurp(dir.path / "x.mp3");
  EXPECT_EQ(stored.size(), source.size());
  EXPECT_TRUE(stored == source) << "stored bytes differ";
}

TEST(StreamedFile, DiscardAndDestructionLeaveNothingBehind) {
  TempFolder dir;
  {
    StreamedFile f;
    f.Begin(dir.Dir());
    f.Append("abc");
    f.Discard();
    EXPECT_TRUE(dir.Names().empty());
    f.Begin(dir.Dir());
    f.Append("abc");
    // A second Begin drops the first transfer.
    f.Begin(dir.Dir());
    EXPECT_EQ(f.Size(), 0u);
    EXPECT_EQ(dir.Names().size(), 1u);
  }
  EXPECT_TRUE(dir.Names().empty());
}

TEST(StreamedFile, AFolderThatCannotTakeTheFileFailsAtCommit) {
  TempFolder dir;
  StreamedFile f;
  f.Begin(dir.Dir() + "missing/");
  f.Append("abc");
  try {
    f.Commit(dir.Dir() + "missing/x.mp3");
    ADD_FAILURE() << "stored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to create"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(f.Active());
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_THROW(f.Commit(dir.Dir() + "y.mp3"), std::runtime_error);
}

TEST(StreamedFile, LeftoversOfInterruptedTransfersAreRemoved) {
  TempFolder dir;
  std::ofstream(dir.path / ".tolvane-transfer-abc123") << "cut";
  std::ofstream(dir.path / "keep.mp3") << "x";
  StreamedFile::RemoveLeftovers(dir.Dir());
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep.mp3"});
  StreamedFile::RemoveLeftovers(dir.Dir() + "nonexistent/");
}
