#include "platform/system/SingleInstance.h"

#include <windows.h>

#include "platform/system/win32/WideText.h"

struct NamedSharedMemory::Impl {
  HANDLE mapping = nullptr;
  std::size_t size = 0;
  bool existed = false;
  void* view = nullptr;
};

NamedSharedMemory::NamedSharedMemory(const std::string& name, std::size_t size)
    : impl_(std::make_unique<Impl>()) {
  impl_->size = size;
  const uint64_t bytes = size;
  // Backed by the page file; the system removes it when the last handle goes,
  // also the handle of a copy that died inside its check.
  impl_->mapping = ::CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
      static_cast<DWORD>(bytes & 0xFFFFFFFFu), WideFromUtf8(name).c_str());
  impl_->existed = impl_->mapping && ::GetLastError() == ERROR_ALREADY_EXISTS;
}

NamedSharedMemory::~NamedSharedMemory() {
  Close();
}

bool NamedSharedMemory::Valid() const {
  return impl_->mapping != nullptr;
}

bool NamedSharedMemory::AlreadyExisted() const {
  return impl_->existed;
}

void* NamedSharedMemory::MapView() {
  if (!impl_->mapping) return nullptr;
  if (!impl_->view)
    impl_->view = ::MapViewOfFile(impl_->mapping, FILE_MAP_ALL_ACCESS, 0, 0, impl_->size);
  return impl_->view;
}

void NamedSharedMemory::UnmapView() {
  if (impl_->view) ::UnmapViewOfFile(impl_->view);
  impl_->view = nullptr;
}

void NamedSharedMemory::Close() {
  UnmapView();
  if (impl_->mapping) ::CloseHandle(impl_->mapping);
  impl_->mapping = nullptr;
}

struct NamedLock::Impl {
  HANDLE mutex = nullptr;
  bool owned = false;
};

NamedLock::NamedLock(const std::string& name) : impl_(std::make_unique<Impl>()) {
  // Created unowned, as the old program did; we then take it, so that a
  // second copy sees it held. The system releases it when we end, however
  // we end (an abandoned mutex is taken as free).
  impl_->mutex = ::CreateMutexW(nullptr, FALSE, WideFromUtf8(name).c_str());
  if (!impl_->mutex) return;
  const DWORD r = ::WaitForSingleObject(impl_->mutex, 0);
  impl_->owned = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

NamedLock::~NamedLock() {
  if (!impl_->mutex) return;
  if (impl_->owned) ::ReleaseMutex(impl_->mutex);
  ::CloseHandle(impl_->mutex);
}

bool NamedLock::Owned() const {
  return impl_->owned;
}
