#pragma once
// What the system can put at a file's path that is no regular file and that a
// reader must not block on or take for content.
#include <functional>
#include <string>
#include <vector>

struct SpecialFile {
  const char* what;
  // Makes one at `path`; false when that failed.
  std::function<bool(const std::string& path)> make;
};

// A FIFO on Linux; none on Windows, where no such thing sits at a file's path.
std::vector<SpecialFile> SystemSpecialFiles();
