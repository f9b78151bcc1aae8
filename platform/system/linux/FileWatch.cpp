#include "platform/system/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "platform/thread/Thread.h"

namespace {

// File systems whose content other machines change without a notice here.
bool OnNetworkFileSystem(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return true;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE (sshfs and the like)
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x73757245u:  // Coda
    case 0x47504653u:  // GPFS
    case 0x0BD00BD0u:  // Lustre
      return true;
    default:
      return false;
  }
}

}  // namespace

struct FileWatch::Impl {
  std::function<void()> changed;
  std::string name;
  int notify = -1;
  int stop = -1;
  std::atomic<bool> reliable{false};
  std::thread thread;

  void Run() {
    SetCurrentThreadName("ini watch");
    alignas(inotify_event) char buffer[4096];
    pollfd fds[2] = {{notify, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(notify, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      bool ours = false, gone = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_Q_OVERFLOW)
          ours = true;  // notices were lost: one of them may have been ours
        else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
          ours = gone = true;
        else if (e->len > 0 && name == e->name)
          ours = true;
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
      // The folder itself went: no notice will come any more.
      if (gone) reliable = false;
      if (ours) changed();
      if (gone) break;
    }
    reliable = false;
    // Without notices the owner looks by itself; wait here only for the end.
    pollfd end{stop, POLLIN, 0};
    while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
  }
};

FileWatch::FileWatch(const std::string& path, std::function<void()> changed)
    : impl_(std::make_unique<Impl>()) {
  const std::filesystem::path p(path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  impl_->changed = std::move(changed);
  impl_->name = p.filename().string();
  impl_->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl_->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->notify < 0 || impl_->stop < 0) return;
  const uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                        IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(impl_->notify, folder.c_str(), mask) < 0) return;
  impl_->reliable = !OnNetworkFileSystem(folder);
  if (!impl_->reliable) return;
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

FileWatch::~FileWatch() {
  if (impl_->thread.joinable()) {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow that never comes.
    [[maybe_unused]] const ssize_t w = ::write(impl_->stop, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->notify >= 0) ::close(impl_->notify);
  if (impl_->stop >= 0) ::close(impl_->stop);
}

bool FileWatch::Reliable() const {
  return impl_->reliable;
}
