#include "control/StreamedFile.h"

#include <filesystem>
#include <stdexcept>

namespace {
constexpr const char* TempPrefix = ".tolvane-transfer-";
// Parts gathered into one write at most; a frame reader's buffer of a
// megabyte holds about sixteen frames of the usual 64 KiB.
constexpr size_t MostPendingParts = 64;
}  // namespace

StreamedFile::~StreamedFile() {
  Discard();
}

void StreamedFile::Begin(const std::string& folder) {
  Discard();
  active_ = true;
  // The finished file is an ordinary sound file, readable like the others.
  if (!file_.Create(folder, TempPrefix, 0644)) error_ = file_.Error();
}

void StreamedFile::Append(std::string_view bytes) {
  AppendLater(bytes);
  Flush();
}

void StreamedFile::AppendLater(std::string_view bytes) {
  if (!active_) return;
  size_ += bytes.size();
  if (bytes.empty() || !file_.Open()) return;
  pending_.push_back(bytes);
  if (pending_.size() == MostPendingParts) Flush();
}

void StreamedFile::Flush() {
  if (pending_.empty()) return;
  if (file_.Open() && !file_.Write(pending_)) error_ = file_.Error();
  pending_.clear();
}

void StreamedFile::Commit(const std::string& finalPath) {
  if (!active_) throw std::runtime_error("No file transfer under way");
  Flush();
  if (error_.empty() && !file_.Commit(finalPath)) error_ = file_.Error();
  std::string failure = error_;
  Discard();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void StreamedFile::Discard() {
  pending_.clear();
  file_.Discard();
  error_.clear();
  size_ = 0;
  active_ = false;
}

void StreamedFile::RemoveLeftovers(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(TempPrefix)) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}
