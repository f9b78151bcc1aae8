#pragma once
// The power-message handler: a message window owned by the thread that
// creates it (the service thread), which receives the machine's suspend and
// resume announcements as WM_POWERBROADCAST, and a thread that idles until
// the service tells it to end.
//
// Threads: create and destroy on the service thread; WndProc runs there too,
// when the service thread pumps its window messages. SignalShutdown from any
// thread. The announcements come from the power-event bus thread, which waits
// for WndProc to answer a suspend before the machine may sleep. Nothing here
// throws: without a system bus one line goes to the log and the daemon runs on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/thread/Thread.h"

class PowerEvents;

constexpr uint32_t WM_POWERBROADCAST = 0x0218;
constexpr uintptr_t PBT_APMSUSPEND = 4;
constexpr uintptr_t PBT_APMRESUMESUSPEND = 7;

class PowerHandler : public Thread {
 public:
  // Creates the window on the calling thread, subscribes to the power events
  // and starts the thread. onSuspend is called (on the thread that pumps the
  // window) as soon as a suspend is announced, so that the owner can drop the
  // server connection at once.
  explicit PowerHandler(std::function<void()> onSuspend = {});
  // Ends the thread (joined), the subscription and the window.
  ~PowerHandler() override;

  // The thread ends at once (well within 10 ms).
  void SignalShutdown();

  // Suspend: sets hibernatepending, calls onSuspend and answers only after
  // 400 ms, so that the message timer has dropped the server connection
  // before the machine sleeps.
  intptr_t WndProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

  uint32_t FWinHandle = 0;
  std::atomic<bool> FSignalShutdown{false};

 protected:
  void Execute() override;

 private:
  std::function<void()> onSuspend_;
  std::unique_ptr<PowerEvents> power_;
};
