#include "service/PowerHandler.h"

#include <chrono>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "platform/service/PowerEvents.h"
#include "platform/thread/MessageQueue.h"

namespace {
// logind waits up to InhibitDelayMaxSec (5 s by default) for our answer.
constexpr auto kSuspendAnswerWait = std::chrono::milliseconds(3000);
}  // namespace

PowerHandler::PowerHandler(std::function<void()> onSuspend)
    : Thread("power"), onSuspend_(std::move(onSuspend)) {
  FSignalShutdown = false;
  FWinHandle = AllocateMessageWindow(
      [this](uint32_t message, uintptr_t wParam, intptr_t lParam) { return WndProc(message, wParam, lParam); });
  const uint32_t window = FWinHandle;
  try {
    power_ = std::make_unique<PowerEvents>(PowerEvents::Options{
        "Ordwyn Client", "Drops the server connection before the machine sleeps",
        [window](bool suspending) {
          if (suspending)
            SendWindowMessage(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, kSuspendAnswerWait);
          else
            PostWindowMessage(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        },
        [](const std::string& text) { LogLine("Power events: " + text); }});
  } catch (const PowerEventsUnavailableError& e) {
    LogLine(std::string("Power events unavailable, a suspend will not drop the server connection: ") + e.what());
  }
  Start();
}

PowerHandler::~PowerHandler() {
  SignalShutdown();
  WaitFor();
  DeallocateMessageWindow(FWinHandle);
  // A suspend announced just now may still wait for the window: answer it
  // (the window is gone, so with 0) rather than let the bus thread time out.
  QueuedMessage msg;
  while (PeekWindowMessage(msg)) {
    try {
      DispatchWindowMessage(msg);
    } catch (...) {
    }
  }
  power_.reset();
}

void PowerHandler::SignalShutdown() {
  FSignalShutdown = true;
  Terminate();
}

void PowerHandler::Execute() {
  // Woken by SignalShutdown (which terminates the thread), never in between.
  while (!FSignalShutdown) WaitTerminated();
}

intptr_t PowerHandler::WndProc(uint32_t message, uintptr_t wParam, intptr_t) {
  if (message == WM_POWERBROADCAST && wParam == PBT_APMSUSPEND) {
    Settings.hibernatepending = true;
    if (onSuspend_) onSuspend_();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return 1;
}
