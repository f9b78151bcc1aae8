// Suspend and resume on Windows: the console run's window broadcast, and the
// service control handler's power events (which Wine cannot inject, so the
// handler's own delivery call stands in for the control manager).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/PowerEvents.h"
#include "platform/service/win32/PowerBroadcast.h"

namespace {
struct Recorder {
  std::mutex mutex;
  std::vector<bool> calls;
  std::thread::id handlerThread;

  PowerEvents::Options Options() {
    return {"Ordwyn test", "testing",
            [this](bool suspending) {
              // Holding the handler shows whether the announcer waits for it.
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              std::lock_guard<std::mutex> g(mutex);
              calls.push_back(suspending);
              handlerThread = std::this_thread::get_id();
            },
            [](const std::string&) {}};
  }
  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
};

// This process's own: tests running side by side in one Wine prefix share a
// desktop, and each has its window there.
HWND PowerWindow() {
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"OrdwynPowerEvents", nullptr); w;
       w = ::FindWindowExW(nullptr, w, L"OrdwynPowerEvents", nullptr)) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(w, &process);
    if (process == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// The window is made on the power thread: give it a moment.
HWND PowerWindowOnceMade() {
  for (int i = 0; i < 100; ++i) {
    if (HWND w = PowerWindow()) return w;
    ::Sleep(20);
  }
  return nullptr;
}

TEST(PowerEventsWin32, TheWindowBroadcastReachesTheHandlerAndWaitsForIt) {
  Recorder r;
  PowerEvents power(r.Options());
  EXPECT_TRUE(power.InhibitorHeld());
  HWND window = PowerWindowOnceMade();
  if (!window) GTEST_SKIP() << "no window station here (Wine without a display)";
  // A resume without a suspend before it changes nothing.
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_TRUE(r.Calls().empty());
  const auto start = std::chrono::steady_clock::now();
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  // Sent, so it returned only once the handler had: the machine waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(r.Calls(), std::vector<bool>{true});
  EXPECT_NE(r.handlerThread, std::this_thread::get_id());
  // Windows announces a wake twice; the handler hears it once.
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  EXPECT_EQ(r.Calls(), (std::vector<bool>{true, false}));
  // Other power events are no announcement.
  ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
  EXPECT_EQ(r.Calls().size(), 2u);
}

TEST(PowerEventsWin32, UnderTheServiceManagerItsControlHandlerSpeaks) {
  Recorder r;
  PowerEvents power(r.Options());
  SetPowerEventsFromServiceManager(true);
  // The window's own broadcast would say it a second time: ignored.
  if (HWND window = PowerWindowOnceMade())
    ::SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_TRUE(r.Calls().empty());
  const auto start = std::chrono::steady_clock::now();
  DeliverPowerEvent(true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(r.Calls(), std::vector<bool>{true});
  DeliverPowerEvent(false);
  EXPECT_EQ(r.Calls(), (std::vector<bool>{true, false}));
  EXPECT_NE(r.handlerThread, std::this_thread::get_id());
  // A resume that follows a resume is the second of a wake: heard once.
  DeliverPowerEvent(false);
  EXPECT_EQ(r.Calls().size(), 2u);
  SetPowerEventsFromServiceManager(false);
}

TEST(PowerEventsWin32, NobodyListeningIsNoFailure) {
  DeliverPowerEvent(true);
  {
    Recorder r;
    PowerEvents power(r.Options());
  }
  // The object is gone: a delivery neither waits nor reaches it.
  const auto start = std::chrono::steady_clock::now();
  DeliverPowerEvent(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(PowerWindow(), nullptr);
  // A handler that throws is reported, and the announcer is still released.
  std::vector<std::string> problems;
  PowerEvents failing({"Ordwyn test", "testing", [](bool) { throw std::runtime_error("boom"); },
                       [&](const std::string& text) { problems.push_back(text); }});
  DeliverPowerEvent(true);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "The sleep handler failed: boom");
}
}  // namespace
