/*
 * Builds report sections, each a list of text lines framed by a header and a closing rule, about
 * the operating system, the processor, and memory plus the disk holding a given folder. The
 * figures come from uname, /etc/os-release, /proc/cpuinfo, /proc/meminfo, sysconf and statvfs. A
 * source that cannot be read leaves its lines out, empty or zero rather than failing the report.
 */
#include "platform/system/SystemReport.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {
std::string unquote(std::string v) {
  // Strips one pair of surrounding double quotes, as os-release values may be quoted: "\"Debian\""
  // becomes "Debian", while a lone quote is kept.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string megabytes(unsigned long long bytes) {
  // Integer division truncates: 1,572,864 bytes gives "1 MB".
  return std::to_string(bytes / (1024 * 1024)) + " MB";
}

std::map<std::string, unsigned long long> meminfo() {
  std::map<std::string, unsigned long long> kb;
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // Lines look like "MemTotal: 16384 kB"; the unit word is never read, and callers treat every
    // value as kibibytes. Lines without a word followed by a number are skipped.
    if (ls >> key >> value) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      kb[key] = value;
    }
  }
  return kb;
}
}  // namespace

std::vector<std::string> DescribeOperatingSystem() {
  std::vector<std::string> out{"=== Operating system ==="};
  struct utsname u {};
  if (::uname(&u) == 0) {
    out.push_back(std::string("Platform: ") + u.sysname);
    out.push_back(std::string("Kernel version: ") + u.release + " " + u.version);
  }
  std::ifstream os("/etc/os-release");
  std::string line;
  while (std::getline(os, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) out.push_back("Name: " + unquote(line.substr(12)));
    if (line.rfind("VERSION_ID=", 0) == 0) out.push_back("Version: " + unquote(line.substr(11)));
  }
  out.push_back("========================");
  return out;
}

std::vector<std::string> DescribeProcessor() {
  std::vector<std::string> out{"=== Processor ==="};
  struct utsname u {};
  if (::uname(&u) == 0) out.push_back(std::string("Architecture: ") + u.machine);
  std::ifstream in("/proc/cpuinfo");
  std::string line, vendor, model, family, stepping, mhz;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is the text before the colon without its trailing tabs or spaces, and the value
    // starts past ": ", so "cpu MHz\t\t: 2400.000" gives key "cpu MHz" and value "2400.000".
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    // Only the first processor's entries are kept, because every processor repeats the same keys.
    if (key == "vendor_id" && vendor.empty()) vendor = value;
    if (key == "model name" && model.empty()) model = value;
    if (key == "cpu family" && family.empty()) family = value;
    if (key == "stepping" && stepping.empty()) stepping = value;
    if (key == "cpu MHz" && mhz.empty()) mhz = value;
  }
  out.push_back("Vendor: " + vendor);
  out.push_back("Count: " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
  out.push_back("Type: " + model);
  out.push_back("Level: family " + family + ", stepping " + stepping);
  out.push_back("Speed: " + mhz + " MHz");
  out.push_back("Page size: " + std::to_string(::sysconf(_SC_PAGESIZE)));
  out.push_back(std::string("Address range: ") + (sizeof(void*) == 8 ? "64-bit" : "32-bit"));
  out.push_back("=================");
  return out;
}

std::vector<std::string> DescribeMemory(const std::string& folder) {
  std::vector<std::string> out{"=== Memory ==="};
  auto kb = meminfo();
  // A key that is absent reads as 0 through operator[], so an unreadable /proc/meminfo reports 0
  // MB and skips the load line below.
  unsigned long long total = kb["MemTotal"] * 1024, avail = kb["MemAvailable"] * 1024;
  out.push_back("Physical memory: " + megabytes(total) + ", available " + megabytes(avail));
  // The load is the share that is not available: 8000 MB in total with 2000 MB available gives 100
  // - 25 = 75 %.
  if (total > 0) out.push_back("Memory load: " + std::to_string(100 - avail * 100 / total) + " %");
  out.push_back("Swap: " + megabytes(kb["SwapTotal"] * 1024) + ", free " +
                megabytes(kb["SwapFree"] * 1024));
  out.push_back("Virtual memory: commit limit " + megabytes(kb["CommitLimit"] * 1024) +
                ", committed " + megabytes(kb["Committed_AS"] * 1024));
  struct statvfs fs {};
  // f_bavail counts the blocks open to unprivileged users, and both block counts are in units of
  // f_frsize.
  if (::statvfs(folder.c_str(), &fs) == 0) {
    out.push_back(
        "Disk size: " + megabytes(static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize) +
        ", free " + megabytes(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize));
  }
  out.push_back("==============");
  return out;
}
