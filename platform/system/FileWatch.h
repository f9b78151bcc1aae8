#pragma once
// Tells when a file may have changed, so that its reader can sleep instead of
// looking every so often: a thread of its own waits on the system's change
// notices for the file's folder and calls `changed` for each batch of them
// that may concern the file (a write, a replacement, a removal, new rights).
// A notice may come for a change that left the content as it was; the owner
// still compares.
//
// Reliable() is false when no watch could be set up, or when the folder sits
// on a network file system, whose changes made by other machines never reach
// the notices: the owner then keeps looking by itself.
//
// Threads: made and destroyed on the owner's thread; `changed` runs on the
// watch's thread ("ini watch") and must be quick and must not throw; the
// destructor joins that thread, after which `changed` is not called again.
// Nothing here throws except std::bad_alloc and std::system_error (a thread
// that cannot be started).
#include <functional>
#include <memory>
#include <string>

class FileWatch {
 public:
  FileWatch(const std::string& path, std::function<void()> changed);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool Reliable() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
