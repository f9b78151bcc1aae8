#pragma once
// A sound file that the server streams: its bytes go to a temporary file in
// the sounds folder as they arrive, and the file takes its real name only when
// the transfer is complete, so a lost connection, a crash or a full disk never
// leaves a cut-off file under a name the server asks for.
//
// Threads: owned and used by one command session. Commit throws
// std::runtime_error with a readable message; nothing else throws.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/ReplacingFile.h"

class StreamedFile {
 public:
  StreamedFile() = default;
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  // Starts collecting into a new temporary file in `folder` (ending in '/'),
  // dropping whatever was collected before. A failure is kept and reported by
  // Commit; until then the bytes are dropped.
  void Begin(const std::string& folder);
  // Writes `bytes` now (after what AppendLater took).
  void Append(std::string_view bytes);
  // Takes `bytes` without a copy, to be written together with the next ones
  // in one system call: they must stay as they are until the next Flush,
  // Append, Commit or Discard.
  void AppendLater(std::string_view bytes);
  // Writes what AppendLater took.
  void Flush();
  // Gives the collected bytes the name `finalPath` (same folder), replacing
  // any file of that name. The transfer is over afterwards, whether it
  // succeeded or not.
  void Commit(const std::string& finalPath);
  // Drops the collected bytes.
  void Discard();

  bool Active() const { return active_; }
  uint64_t Size() const { return size_; }

  // Temporary files of transfers that a crash interrupted.
  static void RemoveLeftovers(const std::string& folder);

 private:
  bool active_ = false;
  ReplacingFile file_;
  std::string error_;  // first failure of this transfer
  uint64_t size_ = 0;
  std::vector<std::string_view> pending_;  // taken by AppendLater, not yet written
};
