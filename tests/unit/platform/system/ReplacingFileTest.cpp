// The replacing file's gathered write: any number of parts, empty ones among
// them, land in order, also past the most one system call takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/ReplacingFile.h"
#include "tests/support/TestFiles.h"

TEST(ReplacingFile, GatheredPartsLandInOrder) {
  TempDir dir;
  std::string source(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 13 + (i >> 11));
  // About 1500 parts: many gathered writes.
  std::vector<std::string_view> parts;
  for (size_t at = 0, i = 0; at < source.size(); ++i) {
    const size_t n = std::min(source.size() - at, i % 3 == 0 ? size_t{0} : (i * 977) % 4099);
    parts.emplace_back(source.data() + at, n);
    at += n;
  }
  ASSERT_GT(parts.size(), 1024u);
  ReplacingFile file;
  ASSERT_TRUE(file.Create(dir.path() + "/", "x.")) << file.Error();
  ASSERT_TRUE(file.Write(std::string_view("head:")));
  ASSERT_TRUE(file.Write(parts)) << file.Error();
  ASSERT_TRUE(file.Write(std::span<const std::string_view>()));
  ASSERT_TRUE(file.Commit(dir.path() + "/x.bin")) << file.Error();
  const std::string stored = ReadTextFile(dir.path() + "/x.bin");
  EXPECT_EQ(stored.size(), 5 + source.size());
  EXPECT_TRUE(stored == "head:" + source) << "stored bytes differ";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}
