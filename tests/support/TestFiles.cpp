/*
 * Makes the temporary folder that tests work in and removes it with everything in it, reads and
 * writes whole files in binary mode, and counts a text in a log. WriteSettingsFile builds its INI
 * text and goes through WriteTextFile. CountInLogText adds to the plain count the copies that the
 * log's collapsed repeat lines stand for.
 */
#include "tests/support/TestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // A name nobody else holds: create_directory refuses one that exists.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The mask keeps 48 random bits, which is exactly the twelve hex digits the format prints.
    std::snprintf(name, sizeof name, "ordwyn-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    const fs::path candidate = base / name;
    std::error_code ec;
    // On a name that already exists, create_directory returns false and sets no error, so the loop
    // tries another name; any real error throws at once.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
    if (ec)
      throw std::runtime_error("cannot create a folder in " + base.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The folder itself comes after its contents. Errors go into ec rather than raising, so removal
  // goes on past a file it cannot touch.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing file inserts nothing and gives an empty string, not an exception.
  s << in.rdbuf();
  return s.str();
}

void WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteSettingsFile(const std::string& appFolder,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = "[Main]\n";
  for (const auto& [k, v] : keys) text += k + "=" + v + "\n";
  WriteTextFile((fs::path(appFolder) / "tolvane.ini").string(), text);
}

int CountOccurrences(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  // The search resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

int CountInLogText(const std::string& log, const std::string& needle) {
  int n = CountOccurrences(log, needle);
  static const std::string mark = "... repeated ";
  std::string repeated;  // the line a run of copies repeats
  // Each repeat line multiplies its N by the matches in the last ordinary line before it. For
  // example, "x ok" followed by "... repeated 3 times" counts "ok" as 1 + 3 = 4. atoi stops at the
  // text after the number.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(mark);
    if (at == std::string::npos) {
      // The newline is kept so that a needle ending in "\n" still matches the repeated line.
      repeated = line + "\n";
    } else {
      n += std::atoi(line.c_str() + at + mark.size()) * CountOccurrences(repeated, needle);
    }
  }
  return n;
}
