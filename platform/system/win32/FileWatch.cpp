/*
 * Watches the folder of a file on Windows and calls a callback on a background thread whenever
 * anything in that folder changes. The constructor creates a manual-reset stop event and a change
 * notification, then starts the thread; the destructor signals the event, joins the thread and
 * closes both handles. Reliable stays false on a network path or when setup fails, and turns false
 * when the notification cannot be re-armed.
 */
#include "platform/system/FileWatch.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/thread/Thread.h"

// A change notice names no file: every change in the folder counts.
struct FileWatch::Impl {
  std::function<void()> changed;
  HANDLE notice = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  std::atomic<bool> reliable{false};
  std::thread thread;

  void Run() {
    SetCurrentThreadName("ini watch");
    const HANDLE both[2] = {stop, notice};
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      // Index 0 is the stop event, so a stop or a failed wait ends the loop; only the notice at
      // index 1 calls back.
      if (r != WAIT_OBJECT_0 + 1) break;
      changed();
      // The notice has to be re-armed after each signal; when that fails, the thread idles until
      // the destructor sets the stop event, so the join still returns.
      if (!::FindNextChangeNotification(notice)) {
        reliable = false;
        ::WaitForSingleObject(stop, INFINITE);
        break;
      }
    }
  }
};

FileWatch::FileWatch(const std::string& path, std::function<void()> changed)
    : impl_(std::make_unique<Impl>()) {
  const std::filesystem::path p = std::filesystem::absolute(std::filesystem::u8path(path));
  const std::wstring folder = p.parent_path().wstring();
  impl_->changed = std::move(changed);
  // Other machines' writes to a share are not noticed here.
  const std::wstring root = p.root_path().wstring();
  if (root.rfind(L"\\\\", 0) == 0 || ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) return;
  impl_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->stop) return;
  impl_->notice = ::FindFirstChangeNotificationW(
      folder.c_str(), FALSE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY);
  if (impl_->notice == INVALID_HANDLE_VALUE) return;
  impl_->reliable = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

FileWatch::~FileWatch() {
  if (impl_->thread.joinable()) {
    ::SetEvent(impl_->stop);
    impl_->thread.join();
  }
  if (impl_->notice != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(impl_->notice);
  if (impl_->stop) ::CloseHandle(impl_->stop);
}

bool FileWatch::Reliable() const {
  return impl_->reliable;
}
