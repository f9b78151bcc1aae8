/*
 * Writes content to a path through a ReplacingFile made in the same folder, with the old file's
 * permission bits, and commits it over the path.
 */
#include "platform/system/AtomicFile.h"

#include <filesystem>

#include "platform/system/ReplacingFile.h"

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  // The new file keeps the old one's mode.
  const auto perms = fs::status(target, ec).permissions();
  // No readable status, as for a new file, gives 0644.
  const unsigned mode =
      ec || perms == fs::perms::unknown ? 0644u : static_cast<unsigned>(perms) & 07777u;
  std::string folder = target.parent_path().string();
  if (!folder.empty()) folder += '/';
  ReplacingFile file;
  return file.Create(folder, target.filename().string() + ".", mode) && file.Write(content) &&
         file.Commit(path);
}
