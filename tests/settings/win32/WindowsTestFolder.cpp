/*
 * Gives each test its own new folder under the system temporary folder and removes it, with
 * everything in it, when the TestFolder is destroyed. It also reads and writes whole files as raw
 * bytes, with no line-end translation. Paths are kept as UTF-8 strings and are turned into wide
 * paths before every file-system call, so names outside the ANSI code page reach Windows whole.
 */
#include "tests/settings/win32/WindowsTestFolder.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/system/win32/WideText.h"

namespace fs = std::filesystem;

namespace {
fs::path Native(const std::string& utf8) {
  return fs::path(WideFromUtf8(utf8));
}
}  // namespace

TestFolder::TestFolder() {
  // The per-process counter keeps fixtures made in this process apart. The process id keeps test
  // runs that happen at the same time apart.
  static std::atomic<int> made{0};
  const fs::path path =
      fs::temp_directory_path() / (L"ordwyn-settings-" + std::to_wstring(GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(made++));
  // A folder left behind by an earlier run that had the same name is removed first.
  fs::remove_all(path);
  fs::create_directories(path);
  path_ = Utf8FromWide(path.wstring());
}

TestFolder::~TestFolder() {
  std::error_code ignored;  // a file a test left open stays; the next run starts afresh
  fs::remove_all(Native(path_), ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(Native(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& content) {
  std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("unable to write " + path);
}
