/*
 * Linux answers to small questions about the running process and its host: the executable's path,
 * its folder (an environment variable can override it), a short upper-case host name, the process
 * id, and a request to hand freed heap memory back to the system.
 */
#include "platform/system/SystemInfo.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ApplicationFolder() {
  std::string folder;
  if (const char* env = std::getenv("ORDWYN_APPFOLDER"); env && *env) {
    folder = env;
  } else {
    folder = std::filesystem::path(ExecutablePath()).parent_path().string();
  }
  // Ensures a trailing slash so callers can append file names; a failed path read leaves the
  // folder empty, which becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string NetBiosComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  // Keeps the part before the first dot and then 15 characters at most, so
  // "buildhost-number-7.lan" becomes "BUILDHOST-NUMBE".
  name = name.substr(0, name.find('.'));
  if (name.size() > 15) name.resize(15);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(::getpid());
}

void TrimProcessMemory() {
  ::malloc_trim(0);
}
