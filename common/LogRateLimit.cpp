/*
 * Passes up to perSecond_ lines in each one-second window and counts the rest. The count is
 * written when the next window opens, or on Flush.
 */
#include "common/LogRateLimit.h"

#include "common/ServiceLog.h"

// A rate of zero or less becomes 1; an empty sink or clock falls back to LogLine and the steady
// clock.
LogRateLimit::LogRateLimit(int linesPerSecond, Sink sink, std::function<Clock::time_point()> now)
    : perSecond_(linesPerSecond > 0 ? linesPerSecond : 1),
      sink_(sink ? std::move(sink) : Sink([](const std::string& text) { LogLine(text); })),
      now_(now ? std::move(now) : std::function<Clock::time_point()>(Clock::now)) {}

void LogRateLimit::Line(const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto now = now_();
  // passed_ is 0 only before the first line, which opens the first window.
  if (passed_ == 0 || now - windowStart_ >= std::chrono::seconds(1)) {
    FlushLocked();
    windowStart_ = now;
    passed_ = 0;
  }
  if (passed_ < perSecond_) {
    ++passed_;
    sink_(text);
  } else {
    ++leftOut_;
  }
}

void LogRateLimit::Flush() {
  std::lock_guard<std::mutex> g(mutex_);
  FlushLocked();
}

void LogRateLimit::FlushLocked() {
  if (leftOut_ == 0) return;
  sink_("... " + std::to_string(leftOut_) + " more lines like the above left out");
  leftOut_ = 0;
}
