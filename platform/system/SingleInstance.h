#pragma once
// Named shared memory (a page-file-backed file mapping on Windows, POSIX shm
// on Linux) and a named lock the system releases when the process ends (a
// mutex, a flock). The systems' types stay out of this header.
#include <cstddef>
#include <memory>
#include <string>

class NamedSharedMemory {
 public:
  // Creates or opens the object; Valid() false when neither worked.
  NamedSharedMemory(const std::string& name, std::size_t size);
  ~NamedSharedMemory();
  bool Valid() const;
  bool AlreadyExisted() const;
  // Maps the whole object writable; nullptr on failure.
  void* MapView();
  void UnmapView();
  // Closes the handle; the name goes away when the last copy closes it.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Held from construction until the object dies or the process ends.
class NamedLock {
 public:
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  bool Owned() const;  // false when another process holds it

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
