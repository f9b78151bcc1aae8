#include "control/StreamedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* TempPrefix = ".tolvane-transfer-";

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

TStreamedFile::~TStreamedFile() { Discard(); }

void TStreamedFile::Begin(const std::string& folder) {
  Discard();
  active_ = true;
  std::string name = folder + TempPrefix + "XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = ErrnoText("Unable to create " + name);
    return;
  }
  tempPath_ = templ.data();
  // The finished file is an ordinary sound file, readable like the others.
  ::fchmod(fd_, 0644);
}

void TStreamedFile::Append(std::string_view bytes) {
  if (!active_) return;
  size_ += bytes.size();
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = ErrnoText("Unable to write " + tempPath_);
      CloseFile();
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TStreamedFile::Commit(const std::string& finalPath) {
  if (!active_) throw std::runtime_error("No file transfer under way");
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) error_ = ErrnoText("Unable to write " + tempPath_);
  if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) {
    error_ = ErrnoText("Unable to write " + tempPath_);
  }
  fd_ = -1;
  if (error_.empty() && ::rename(tempPath_.c_str(), finalPath.c_str()) != 0) {
    error_ = ErrnoText("Unable to store " + finalPath);
  }
  if (error_.empty()) tempPath_.clear();
  std::string failure = error_;
  Discard();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void TStreamedFile::Discard() {
  CloseFile();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  error_.clear();
  size_ = 0;
  active_ = false;
}

void TStreamedFile::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TStreamedFile::RemoveLeftovers(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(TempPrefix)) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}
