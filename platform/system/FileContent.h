#pragma once
// The whole content of a regular file, read without ever blocking on
// something that only looks like one (a FIFO, a device) and with a size cap.
//
// Threads: any. Never throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// nullopt when the path is missing, is not a regular file, cannot be read, or
// is longer than maxBytes.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// What stat tells of a file that changes whenever its content may have: its
// identity, size and change times.
struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool regular = false;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs && regular == o.regular;
  }
};

// nullopt when the path cannot be looked at (it follows symbolic links).
std::optional<FileStamp> StampOfFile(const std::string& path);
