#pragma once
// A file written under a temporary name in its folder and given its real name
// only when complete: readers and a crash see the old file or the new one,
// never a part. Writeback starts while the bytes arrive, so the final flush
// to disk before the rename is short.
//
// Threads: one owner thread. Nothing throws; failures come back as false with
// a readable message in Error(), and the temporary file is removed.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class ReplacingFile {
 public:
  ReplacingFile();
  ~ReplacingFile();  // an uncommitted file is removed
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // A new temporary file "<folder><prefix>XXXXXX" with the given mode.
  bool Create(const std::string& folder, const std::string& prefix, unsigned mode = 0644);
  bool Write(std::string_view bytes);
  // The parts one after the other, in as few system calls as the system
  // allows.
  bool Write(std::span<const std::string_view> parts);
  // Flushes to disk, closes and renames over `finalPath` (same file system).
  bool Commit(const std::string& finalPath);
  // Removes the temporary file.
  void Discard();

  bool Open() const;
  const std::string& Error() const { return error_; }

 private:
  void Fail(const std::string& what, int err);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};
