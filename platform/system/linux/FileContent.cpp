/*
 * Reads a regular file whole when it stays within a byte limit, and takes a stat snapshot of a
 * path; either returns nullopt when the path cannot be opened or stat'd.
 */
#include "platform/system/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO put in the file's place must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  // Anything that is not a regular file, or is already larger than maxBytes, leaves result empty.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= maxBytes) {
    std::string content;
    char buf[8192];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      // A file that grew past maxBytes after the fstat yields nullopt, not a truncated read.
      if (content.size() > maxBytes) {
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(content);
  }
  ::close(fd);
  return result;
}

namespace {
int64_t Nanoseconds(const timespec& t) {
  // Seconds and nanoseconds are folded into one signed count, which spans about 292 years either
  // side of the epoch.
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

std::optional<FileStamp> StampOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.size = int64_t(st.st_size);
  s.mtimeNs = Nanoseconds(st.st_mtim);
  s.ctimeNs = Nanoseconds(st.st_ctim);
  s.regular = S_ISREG(st.st_mode);
  return s;
}
