#include "control/StreamedFile.h"

#include <filesystem>
#include <stdexcept>

namespace {
constexpr const char* TempPrefix = ".tolvane-transfer-";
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
  if (!active_) return;
  size_ += bytes.size();
  if (file_.Open() && !file_.Write(bytes)) error_ = file_.Error();
}

void StreamedFile::Commit(const std::string& finalPath) {
  if (!active_) throw std::runtime_error("No file transfer under way");
  if (error_.empty() && !file_.Commit(finalPath)) error_ = file_.Error();
  std::string failure = error_;
  Discard();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void StreamedFile::Discard() {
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
