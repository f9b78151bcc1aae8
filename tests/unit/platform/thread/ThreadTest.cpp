// The worker-thread base.
#include <gtest/gtest.h>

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
