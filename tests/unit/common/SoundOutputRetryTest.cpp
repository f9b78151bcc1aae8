// The retry of a failed sound output initialisation, on a clock of the test's.
#include <gtest/gtest.h>

#include "common/SoundOutputRetry.h"

namespace {

using namespace std::chrono_literals;
using Clock = SoundOutputRetry::Clock;

TEST(SoundOutputRetry, RetriesEveryFewSecondsWhileItFailsAndStopsOnceItWorks) {
  int calls = 0;
  bool works = false;
  SoundOutputRetry retry(
      [&] {
        ++calls;
        return works;
      },
      3s);
  const Clock::time_point t0{};
  retry.Initialised(true, t0);
  retry.Pass(t0 + 10s);
  EXPECT_EQ(calls, 0);  // nothing to retry after a success

  retry.Initialised(false, t0);
  retry.Pass(t0 + 2900ms);
  EXPECT_EQ(calls, 0);
  retry.Pass(t0 + 3s);
  EXPECT_EQ(calls, 1);
  retry.Pass(t0 + 4s);
  EXPECT_EQ(calls, 1);  // the next one is due three seconds after the last
  works = true;
  retry.Pass(t0 + 6s);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(retry.Pending());
  retry.Pass(t0 + 60s);
  EXPECT_EQ(calls, 2);
}

}  // namespace
