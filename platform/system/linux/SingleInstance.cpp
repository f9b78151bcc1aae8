#include "platform/system/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// POSIX shm names are one path component starting with '/'.
std::string shmName(const std::string& name) {
  std::string out = "/";
  for (char c : name) out += (c == '/' ? '_' : c);
  return out;
}
}  // namespace

struct NamedSharedMemory::Impl {
  std::string name;
  std::size_t size = 0;
  int fd = -1;
  bool existed = false;
  bool creator = false;
  void* view = nullptr;
};

NamedSharedMemory::NamedSharedMemory(const std::string& name, std::size_t size)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = shmName(name);
  impl_->size = size;
  int fd = ::shm_open(impl_->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The object counts as existing while another copy holds it. A lock rather
  // than the name alone decides, because a copy that died inside its check
  // leaves the name behind, and the kernel drops the lock of a dead process.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    impl_->creator = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) < size &&
                                  ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      ::close(fd);
      return;
    }
  } else {
    impl_->existed = true;
  }
  impl_->fd = fd;
}

NamedSharedMemory::~NamedSharedMemory() {
  Close();
}

bool NamedSharedMemory::Valid() const {
  return impl_->fd >= 0;
}
bool NamedSharedMemory::AlreadyExisted() const {
  return impl_->existed;
}

void* NamedSharedMemory::MapView() {
  if (impl_->fd < 0) return nullptr;
  if (impl_->view) return impl_->view;
  struct stat st {};
  // A copy that opened the object before its creator sized it sees size 0.
  if (::fstat(impl_->fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < impl_->size)
    return nullptr;
  void* p = ::mmap(nullptr, impl_->size, PROT_READ | PROT_WRITE, MAP_SHARED, impl_->fd, 0);
  if (p == MAP_FAILED) return nullptr;
  impl_->view = p;
  return p;
}

void NamedSharedMemory::UnmapView() {
  if (impl_->view) ::munmap(impl_->view, impl_->size);
  impl_->view = nullptr;
}

void NamedSharedMemory::Close() {
  UnmapView();
  if (impl_->fd >= 0) {
    // The holder takes the name away before it lets go of the lock, so a later
    // copy finds a fresh object, as with a named mapping nobody holds.
    if (impl_->creator) ::shm_unlink(impl_->name.c_str());
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

struct NamedLock::Impl {
  int fd = -1;
  bool owned = false;
};

NamedLock::NamedLock(const std::string& name) : impl_(std::make_unique<Impl>()) {
  std::string path = "/dev/shm/" + shmName(name).substr(1) + ".lock";
  impl_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock is released by the kernel when the process ends, however it ends.
  if (impl_->fd >= 0) impl_->owned = ::flock(impl_->fd, LOCK_EX | LOCK_NB) == 0;
}

NamedLock::~NamedLock() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool NamedLock::Owned() const {
  return impl_->owned;
}
