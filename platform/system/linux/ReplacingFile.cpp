#include "platform/system/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Dirty data beyond this is pushed to the disk while writing goes on.
constexpr uint64_t kWritebackStep = 8 << 20;
}  // namespace

struct ReplacingFile::Impl {
  int fd = -1;
  std::string tempPath;
  uint64_t written = 0, writebackFrom = 0;

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

ReplacingFile::ReplacingFile() : impl_(std::make_unique<Impl>()) {}

ReplacingFile::~ReplacingFile() {
  Discard();
}

bool ReplacingFile::Open() const {
  return impl_->fd >= 0;
}

void ReplacingFile::Fail(const std::string& what, int err) {
  if (error_.empty()) error_ = what + ": " + std::strerror(err);
  Discard();
}

bool ReplacingFile::Create(const std::string& folder, const std::string& prefix, unsigned mode) {
  Discard();
  error_.clear();
  std::string name = folder + prefix + "XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  impl_->fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (impl_->fd < 0) {
    Fail("Unable to create " + name, errno);
    return false;
  }
  impl_->tempPath = templ.data();
  ::fchmod(impl_->fd, static_cast<mode_t>(mode));
  return true;
}

bool ReplacingFile::Write(std::string_view bytes) {
  if (impl_->fd < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("Unable to write " + impl_->tempPath, n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    impl_->written += static_cast<uint64_t>(n);
  }
  if (impl_->written - impl_->writebackFrom >= kWritebackStep) {
    ::sync_file_range(impl_->fd, static_cast<off_t>(impl_->writebackFrom),
                      static_cast<off_t>(impl_->written - impl_->writebackFrom),
                      SYNC_FILE_RANGE_WRITE);
    impl_->writebackFrom = impl_->written;
  }
  return true;
}

bool ReplacingFile::Commit(const std::string& finalPath) {
  if (impl_->fd < 0) {
    if (error_.empty()) error_ = "No file is being written";
    return false;
  }
  if (::fdatasync(impl_->fd) != 0) {
    Fail("Unable to write " + impl_->tempPath, errno);
    return false;
  }
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) {
    Fail("Unable to write " + impl_->tempPath, errno);
    return false;
  }
  if (::rename(impl_->tempPath.c_str(), finalPath.c_str()) != 0) {
    Fail("Unable to store " + finalPath, errno);
    return false;
  }
  impl_->tempPath.clear();
  impl_->written = impl_->writebackFrom = 0;
  return true;
}

void ReplacingFile::Discard() {
  impl_->Close();
  if (!impl_->tempPath.empty()) ::unlink(impl_->tempPath.c_str());
  impl_->tempPath.clear();
  impl_->written = impl_->writebackFrom = 0;
}
