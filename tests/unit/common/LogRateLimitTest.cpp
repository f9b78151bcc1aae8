// The limiter of lines a datagram can cause: a few a second, then one line
// with the count of what was left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogRateLimit.h"

namespace {

struct Rig {
  std::vector<std::string> lines;
  LogRateLimit::Clock::time_point now{std::chrono::seconds(1000)};
  LogRateLimit limit{3, [this](const std::string& t) { lines.push_back(t); },
                     [this] { return now; }};
};

TEST(LogRateLimit, PassesAFewASecondAndCountsTheRest) {
  Rig r;
  for (int i = 0; i < 1000; ++i) r.limit.Line("line " + std::to_string(i));
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2], "line 2");
  r.now += std::chrono::milliseconds(1000);
  r.limit.Line("next");
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[3], "... 997 more lines like the above left out");
  EXPECT_EQ(r.lines[4], "next");
}

TEST(LogRateLimit, FlushTellsTheCountOnceAndQuietTrafficLosesNothing) {
  Rig r;
  for (int i = 0; i < 5; ++i) r.limit.Line("x");
  r.limit.Flush();
  r.limit.Flush();
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[3], "... 2 more lines like the above left out");
  // One line every half second is never left out.
  r.lines.clear();
  for (int i = 0; i < 10; ++i) {
    r.now += std::chrono::milliseconds(500);
    r.limit.Line("slow");
  }
  EXPECT_EQ(r.lines.size(), 10u);
}

TEST(LogRateLimit, AFloodOfTenSecondsWritesAFewLinesEachSecond) {
  Rig r;
  for (int i = 0; i < 200000; ++i) {
    r.now += std::chrono::microseconds(50);  // 20 000 a second
    r.limit.Line("Packet received out of order skipping packet: " + std::to_string(i));
  }
  r.limit.Flush();
  // Three lines and one count per second, and nothing lost from the count.
  EXPECT_LE(r.lines.size(), 45u);
  EXPECT_GE(r.lines.size(), 35u);
  uint64_t told = 0;
  for (const auto& l : r.lines) {
    if (l.rfind("... ", 0) == 0)
      told += std::stoull(l.substr(4));
    else
      ++told;
  }
  EXPECT_EQ(told, 200000u);
}

}  // namespace
