#pragma once
// Test helpers that need no process of their own: a temporary folder, whole
// files read and written, waiting for a condition, counting in a log.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// A fresh folder in the system's temporary folder (written with / between
// names), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadTextFile(const std::string& path);
void WriteTextFile(const std::string& path, const std::string& content);
// Writes tolvane.ini with section Main and these keys in this order.
void WriteSettingsFile(const std::string& appFolder,
                       const std::vector<std::pair<std::string, std::string>>& keys);

// Waits until pred() holds or the time is up; returns pred().
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

int CountOccurrences(const std::string& haystack, const std::string& needle);
// How often `needle` occurs in a log, a line collapsed into
// "... repeated N times" counted N more times.
int CountInLogText(const std::string& log, const std::string& needle);
