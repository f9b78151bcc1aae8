#include "platform/service/PowerEvents.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "platform/service/win32/PowerBroadcast.h"
#include "platform/thread/Thread.h"

namespace {
constexpr const wchar_t* WindowClass = L"OrdwynPowerEvents";
// Our own message: an announcement from the service control handler.
constexpr UINT ServiceManagerPowerMessage = WM_APP + 1;
// Windows gives a service about two seconds to answer a suspend; the
// handler's own limit is longer, so this bounds how long the control
// handler stays with us.
constexpr UINT ServiceManagerWaitMs = 5000;

std::atomic<bool> fromServiceManager{false};

// The one listening object, for the control handler; guarded, so that a
// delivery never meets an object half gone.
std::mutex listenerMutex;
HWND listener = nullptr;
}  // namespace

struct PowerEvents::Impl {
  Options options;
  std::thread thread;
  HWND window = nullptr;  // the power thread's; others only send to it
  bool suspended = false;  // power thread only

  void Announce(bool suspending) {
    // A resume counts only after a suspend: Windows sends two after a wake,
    // and one without a suspend before it changes nothing.
    if (!suspending && !suspended) return;
    suspended = suspending;
    try {
      if (options.onSleep) options.onSleep(suspending);
    } catch (const std::exception& e) {
      if (options.onProblem) options.onProblem(std::string("The sleep handler failed: ") + e.what());
    }
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
      case WM_POWERBROADCAST:
        if (self && !fromServiceManager) {
          if (wParam == PBT_APMSUSPEND) self->Announce(true);
          if (wParam == PBT_APMRESUMESUSPEND || wParam == PBT_APMRESUMEAUTOMATIC)
            self->Announce(false);
        }
        return TRUE;
      case ServiceManagerPowerMessage:
        if (self) self->Announce(wParam != 0);
        return TRUE;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }

  void Run(std::promise<void>& ready) {
    SetCurrentThreadName("power-events");
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = WindowClass;
    // A second object registers the same class: that is no failure.
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ready.set_exception(std::make_exception_ptr(
          PowerEventsUnavailableError("unable to register the power window class")));
      return;
    }
    // A hidden top-level window: message-only windows get no broadcasts.
    window = ::CreateWindowExW(0, WindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               instance, this);
    if (!window) {
      ready.set_exception(std::make_exception_ptr(
          PowerEventsUnavailableError("unable to create the power window")));
      return;
    }
    {
      std::lock_guard<std::mutex> g(listenerMutex);
      listener = window;
    }
    ready.set_value();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
};

PowerEvents::PowerEvents(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::promise<void> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([this, &ready] { impl_->Run(ready); });
  try {
    started.get();
  } catch (const PowerEventsUnavailableError&) {
    impl_->thread.join();
    throw;
  }
}

PowerEvents::~PowerEvents() {
  {
    std::lock_guard<std::mutex> g(listenerMutex);
    if (listener == impl_->window) listener = nullptr;
  }
  ::PostMessageW(impl_->window, WM_CLOSE, 0, 0);
  impl_->thread.join();
}

bool PowerEvents::InhibitorHeld() const {
  // The system waits for our window procedure (or the service's control
  // handler) to return before it sleeps, for as long as the window exists.
  return impl_->window != nullptr;
}

void DeliverPowerEvent(bool suspending) {
  // Sent, not posted: the control handler returns only when the handler has,
  // and that is what holds the machine.
  std::lock_guard<std::mutex> g(listenerMutex);
  if (!listener) return;
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(listener, ServiceManagerPowerMessage, suspending ? 1 : 0, 0,
                        SMTO_NORMAL, ServiceManagerWaitMs, &result);
}

void SetPowerEventsFromServiceManager(bool on) {
  fromServiceManager = on;
}
