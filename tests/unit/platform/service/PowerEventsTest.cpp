// Suspend/resume announcements over a private bus with a stand-in for logind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/service/PowerEvents.h"
#include "tests/support/Daemon.h"
#include "tests/support/PrivateBus.h"

namespace {
// Collects what PowerEvents reports: true or false for each handler call, and each problem text.
// handlerBusy is true for the whole of a handler call, which sleeps handlerTime, so a test can
// observe the inhibitor while the handler is still running. Calls and problems are changed only
// under the mutex, and readers get copies.
struct Recorder {
  std::mutex mutex;
  std::vector<bool> calls;
  std::vector<std::string> problems;
  std::atomic<bool> handlerBusy{false};
  std::chrono::milliseconds handlerTime{0};

  PowerEvents::Options Options() {
    return {"Ordwyn test", "testing",
            [this](bool s) {
              handlerBusy = true;
              std::this_thread::sleep_for(handlerTime);
              {
                std::lock_guard<std::mutex> g(mutex);
                calls.push_back(s);
              }
              handlerBusy = false;
            },
            [this](const std::string& text) {
              std::lock_guard<std::mutex> g(mutex);
              problems.push_back(text);
            }};
  }
  std::vector<bool> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> g(mutex);
    return problems;
  }
};

// SetUp starts a private bus in the temporary directory and points DBUS_SYSTEM_BUS_ADDRESS at it,
// so any PowerEvents built in a test connects there instead of to the real system bus.
class PowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>(dir.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  TempDir dir;
  std::unique_ptr<PrivateBus> bus;
};
}  // namespace

TEST_F(PowerEventsTest, SuspendReleasesTheInhibitorOnlyAfterTheHandlerAndResumeTakesItAgain) {
  FakeLogind logind(bus->Address());
  Recorder rec;
  rec.handlerTime = 300ms;
  PowerEvents events(rec.Options());
  ASSERT_TRUE(logind.WaitForInhibitors(1, 5s));
  EXPECT_TRUE(WaitUntil([&] { return events.InhibitorHeld(); }, 5s));

  logind.PrepareForSleep(true);
  ASSERT_TRUE(WaitUntil([&] { return rec.handlerBusy.load(); }, 5s));
  // While the handler works the machine must keep waiting.
  EXPECT_EQ(logind.InhibitorsHeld(), 1);
  ASSERT_TRUE(logind.WaitForInhibitors(0, 5s));
  EXPECT_EQ(rec.Calls(), std::vector<bool>{true});
  EXPECT_FALSE(events.InhibitorHeld());

  logind.PrepareForSleep(false);
  ASSERT_TRUE(logind.WaitForInhibitors(1, 5s));
  EXPECT_EQ(rec.Calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(logind.InhibitCalls(), 2);
  EXPECT_TRUE(rec.Problems().empty());
}

// A PrepareForSleep emitted by another sender must produce no handler call within 500 ms and must
// leave the inhibitor held.
TEST_F(PowerEventsTest, AnnouncementsFromAnyoneButLogindAreIgnored) {
  FakeLogind logind(bus->Address());
  Recorder rec;
  PowerEvents events(rec.Options());
  ASSERT_TRUE(logind.WaitForInhibitors(1, 5s));
  EmitForeignPrepareForSleep(bus->Address(), true);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(rec.Calls().empty());
  EXPECT_EQ(logind.InhibitorsHeld(), 1);
  // The subscription itself works.
  logind.PrepareForSleep(true);
  EXPECT_TRUE(WaitUntil([&] { return rec.Calls().size() == 1; }, 5s));
}

TEST_F(PowerEventsTest, WithoutAnInhibitorTheAnnouncementsStillArrive) {
  FakeLogind logind(bus->Address(), false);
  Recorder rec;
  PowerEvents events(rec.Options());
  ASSERT_TRUE(WaitUntil([&] { return !rec.Problems().empty(); }, 5s));
  EXPECT_NE(rec.Problems()[0].find("Unable to take a sleep inhibitor"), std::string::npos)
      << rec.Problems()[0];
  EXPECT_FALSE(events.InhibitorHeld());
  logind.PrepareForSleep(true);
  logind.PrepareForSleep(false);
  EXPECT_TRUE(WaitUntil([&] { return rec.Calls().size() == 2; }, 5s));
  EXPECT_EQ(rec.Calls(), (std::vector<bool>{true, false}));
}

// A bus address pointing at a socket that does not exist makes the constructor throw
// PowerEventsUnavailableError. With a working bus, destroying PowerEvents must take less than 2 s.
TEST_F(PowerEventsTest, NoBusIsReportedByTheConstructorAndStoppingIsPrompt) {
  {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("missing.socket")).c_str(), 1);
    Recorder rec;
    EXPECT_THROW(PowerEvents events(rec.Options()), PowerEventsUnavailableError);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
  FakeLogind logind(bus->Address());
  Recorder rec;
  auto events = std::make_unique<PowerEvents>(rec.Options());
  ASSERT_TRUE(logind.WaitForInhibitors(1, 5s));
  auto start = std::chrono::steady_clock::now();
  events.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Ending the subscription gives the inhibitor back.
  EXPECT_TRUE(logind.WaitForInhibitors(0, 5s));
}
