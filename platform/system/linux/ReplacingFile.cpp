#include "platform/system/ReplacingFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Dirty data beyond this is pushed to the disk while writing goes on.
constexpr uint64_t kWritebackStep = 8 << 20;
// Space is taken from the file system this far ahead of the data: one
// allocation per step costs the file system far less than reserving every
// block as it is written. What the file does not fill is given back at the
// commit.
constexpr uint64_t kAllocationStep = 8 << 20;
}  // namespace

struct ReplacingFile::Impl {
  int fd = -1;
  std::string tempPath;
  uint64_t written = 0, writebackFrom = 0;
  uint64_t allocated = 0;
  bool allocateAhead = true;

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void Reset() {
    written = writebackFrom = allocated = 0;
    allocateAhead = true;
  }
  // Room for the file to grow to `size`. Only a help: a file system that
  // cannot (or a disk too full for a whole step) leaves the allocation to
  // the writes, which then report what goes wrong.
  void AllocateAhead(uint64_t size) {
    if (!allocateAhead || size <= allocated) return;
    const uint64_t length =
        (size - allocated + kAllocationStep - 1) / kAllocationStep * kAllocationStep;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated),
                    static_cast<off_t>(length)) != 0) {
      allocateAhead = false;
      return;
    }
    allocated += length;
  }
  // Dirty data beyond a step starts on its way to the disk now, so the
  // final flush finds little left to do.
  void StartWriteback() {
    if (written - writebackFrom < kWritebackStep) return;
    ::sync_file_range(fd, static_cast<off_t>(writebackFrom),
                      static_cast<off_t>(written - writebackFrom), SYNC_FILE_RANGE_WRITE);
    writebackFrom = written;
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
  return Write(std::span<const std::string_view>(&bytes, 1));
}

bool ReplacingFile::Write(std::span<const std::string_view> parts) {
  if (impl_->fd < 0) return false;
  uint64_t total = 0;
  for (const std::string_view p : parts) total += p.size();
  impl_->AllocateAhead(impl_->written + total);
  size_t part = 0, offset = 0;  // the first byte not yet written
  for (;;) {
    iovec iov[IOV_MAX < 64 ? IOV_MAX : 64];
    int count = 0;
    for (size_t i = part, skip = offset; i < parts.size() && count < std::ssize(iov);
         ++i, skip = 0) {
      if (parts[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(parts[i].data() + skip);
      iov[count].iov_len = parts[i].size() - skip;
      ++count;
    }
    if (count == 0) break;
    const ssize_t n = ::writev(impl_->fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("Unable to write " + impl_->tempPath, n < 0 ? errno : ENOSPC);
      return false;
    }
    impl_->written += static_cast<uint64_t>(n);
    // Past what this call wrote, which may end inside a part.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t take = std::min(left, parts[part].size() - offset);
      left -= take;
      offset += take;
      if (offset == parts[part].size()) {
        ++part;
        offset = 0;
      }
    }
  }
  impl_->StartWriteback();
  return true;
}

bool ReplacingFile::Commit(const std::string& finalPath) {
  if (impl_->fd < 0) {
    if (error_.empty()) error_ = "No file is being written";
    return false;
  }
  // Space taken ahead and not filled goes back; the file's size never
  // included it.
  if (impl_->allocated > impl_->written &&
      ::ftruncate(impl_->fd, static_cast<off_t>(impl_->written)) != 0) {
    Fail("Unable to write " + impl_->tempPath, errno);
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
  impl_->Reset();
  return true;
}

void ReplacingFile::Discard() {
  impl_->Close();
  if (!impl_->tempPath.empty()) ::unlink(impl_->tempPath.c_str());
  impl_->tempPath.clear();
  impl_->Reset();
}
