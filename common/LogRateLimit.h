#pragma once
// Keeps lines that a datagram can cause from flooding the log: a few a
// second pass, the rest are counted, and one line says how many were left
// out before the next one passes (or at Flush).
//
// Threads: Line and Flush from any thread (a mutex guards the count). The
// sink runs under that mutex, so it must not come back here. Nothing throws
// except std::bad_alloc from the sink's text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;
  static constexpr int DefaultLinesPerSecond = 5;

  // The service log and the steady clock unless given (tests pass their own).
  explicit LogRateLimit(int linesPerSecond = DefaultLinesPerSecond, Sink sink = {},
                        std::function<Clock::time_point()> now = {});

  void Line(const std::string& text);
  // Writes the count of what was left out, if any.
  void Flush();

 private:
  void FlushLocked();

  const int perSecond_;
  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Clock::time_point windowStart_{};
  int passed_ = 0;
  uint64_t leftOut_ = 0;
};
