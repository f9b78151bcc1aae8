// The worker-thread base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/thread/Thread.h"
#include "tests/support/ThreadNames.h"

TEST(WorkerThread, CarriesItsNameTerminateCutsAWaitShortAndKeepsAnEscapedError) {
  struct Sleeper : Thread {
    Sleeper() : Thread("sleeper of a long job name") {}
    void Execute() override {
      WaitTerminated(std::chrono::seconds(30));
      throw std::runtime_error("boom");
    }
    ~Sleeper() override { TerminateAndWait(); }
  } t;
  t.Start();
  for (int i = 0; i < 500 && t.ThreadID() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What top -H and debuggers show: the name, cut to what the system keeps
  // (15 bytes on Linux).
  EXPECT_EQ(SystemThreadName(t.ThreadID()),
            std::string("sleeper of a long job name").substr(0, SystemThreadNameLimit()));
  auto start = std::chrono::steady_clock::now();
  t.TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalMessage(), "boom");
}

// A body with nothing to do sleeps until woken: a Wake ends its wait early
// (also one that comes before the wait, which must not be lost) and does not
// end the thread.
TEST(WorkerThread, WakeEndsOneLongWaitWithoutEndingTheThread) {
  struct Sleeper : Thread {
    Sleeper() : Thread("sleeper") {}
    void Execute() override {
      while (!WaitTerminated(std::chrono::hours(1))) ++wakes;
    }
    void WakeUp() { Wake(); }
    ~Sleeper() override { TerminateAndWait(); }
    std::atomic<int> wakes{0};
  } t;
  t.WakeUp();  // before the body runs: its first wait ends at once
  t.Start();
  const auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && t.wakes < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return t.wakes.load();
  };
  EXPECT_EQ(waitFor(1), 1);
  t.WakeUp();
  EXPECT_EQ(waitFor(2), 2);
  // No wake, no pass: the count stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.wakes.load(), 2);
  EXPECT_FALSE(t.Finished());
  const auto start = std::chrono::steady_clock::now();
  t.TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
