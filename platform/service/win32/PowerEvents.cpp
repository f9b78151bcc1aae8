#include "platform/service/PowerEvents.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/service/win32/PowerBroadcast.h"
#include "platform/thread/Thread.h"

namespace {
constexpr const wchar_t* WindowClass = L"OrdwynPowerEvents";
// Windows gives a service about two seconds to answer a suspend; the
// handler's own limit is longer, so this bounds how long the control
// handler stays with us.
constexpr std::chrono::milliseconds ServiceManagerWait{5000};

std::atomic<bool> fromServiceManager{false};

// A handle closed with its owner.
struct EventHandle {
  HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~EventHandle() {
    if (h) ::CloseHandle(h);
  }
};
}  // namespace

struct PowerEvents::Impl {
  Options options;
  std::thread thread;
  EventHandle wake;  // set for a queued announcement or the stop

  std::mutex mutex;
  std::condition_variable handled;
  std::deque<bool> queued;  // announcements from the control handler
  uint64_t taken = 0, done = 0;
  bool stopping = false;
  bool windowMade = false;

  bool suspended = false;  // power thread only

  void Announce(bool suspending) {
    // A resume counts only after a suspend: Windows sends two after a wake,
    // and one without a suspend before it changes nothing.
    if (!suspending && !suspended) return;
    suspended = suspending;
    try {
      if (options.onSleep) options.onSleep(suspending);
    } catch (const std::exception& e) {
      if (options.onProblem)
        options.onProblem(std::string("The sleep handler failed: ") + e.what());
    }
  }

  // Queues an announcement and waits until the power thread has handled it.
  void Deliver(bool suspending) {
    std::unique_lock<std::mutex> g(mutex);
    if (stopping) return;
    queued.push_back(suspending);
    const uint64_t mine = ++taken;
    ::SetEvent(wake.h);
    handled.wait_for(g, ServiceManagerWait, [&] { return done >= mine || stopping; });
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message != WM_POWERBROADCAST) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    // Under the service manager its control handler says the same: once is enough.
    if (self && !fromServiceManager) {
      if (wParam == PBT_APMSUSPEND) self->Announce(true);
      if (wParam == PBT_APMRESUMESUSPEND || wParam == PBT_APMRESUMEAUTOMATIC) self->Announce(false);
    }
    return TRUE;
  }

  // A hidden top-level window for the broadcasts of a console run (a
  // message-only window gets none). A machine without a window station
  // (a headless Wine) has none to give: the control handler's path stays.
  HWND MakeWindow() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = WindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    return ::CreateWindowExW(0, WindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             instance, this);
  }

  void Run() {
    SetCurrentThreadName("power-events");
    HWND window = MakeWindow();
    {
      std::lock_guard<std::mutex> g(mutex);
      windowMade = window != nullptr;
    }
    for (;;) {
      const DWORD r =
          ::MsgWaitForMultipleObjectsEx(1, &wake.h, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (r == WAIT_FAILED) break;
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      std::unique_lock<std::mutex> g(mutex);
      while (!queued.empty()) {
        const bool suspending = queued.front();
        queued.pop_front();
        g.unlock();
        Announce(suspending);
        g.lock();
        ++done;
        handled.notify_all();
      }
      if (stopping) break;
    }
    if (window) ::DestroyWindow(window);
  }
};

namespace {
// The one listening object, for the control handler; guarded, so that a
// delivery never meets an object half gone.
std::mutex listenerMutex;
std::function<void(bool)> listener;
}  // namespace

PowerEvents::PowerEvents(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->wake.h) throw PowerEventsUnavailableError("unable to create the power event");
  impl_->thread = std::thread([this] { impl_->Run(); });
  std::lock_guard<std::mutex> g(listenerMutex);
  listener = [impl = impl_.get()](bool suspending) { impl->Deliver(suspending); };
}

PowerEvents::~PowerEvents() {
  {
    // Waits for a delivery in progress, then takes us off the list.
    std::lock_guard<std::mutex> g(listenerMutex);
    listener = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->stopping = true;
    impl_->handled.notify_all();
  }
  ::SetEvent(impl_->wake.h);
  impl_->thread.join();
}

bool PowerEvents::InhibitorHeld() const {
  // The system waits for the control handler (or the window procedure) to
  // return before it sleeps, for as long as we listen.
  return true;
}

void DeliverPowerEvent(bool suspending) {
  // The control handler returns only when the handler has, and that is
  // what holds the machine.
  std::lock_guard<std::mutex> g(listenerMutex);
  if (listener) listener(suspending);
}

void SetPowerEventsFromServiceManager(bool on) {
  fromServiceManager = on;
}
