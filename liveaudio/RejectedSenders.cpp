/*
 * Counts refused datagrams per sender under one mutex, with senders past MaxSenders sharing a
 * single overflow tally. Count calls the wake hook only when it ends a quiet spell. Report turns
 * each due tally into a log line, resets its count, and forgets senders quiet for ReportInterval.
 * The sink runs after the lock is released.
 */
#include "liveaudio/RejectedSenders.h"

#include <vector>

#include "common/LiveSources.h"
#include "common/ServiceLog.h"

// An empty sink falls back to the service log.
RejectedSenders::RejectedSenders(Sink sink)
    : sink_(sink ? std::move(sink) : Sink([](const std::string& text) { LogLine(text); })) {}

void RejectedSenders::Count(uint32_t sender, Clock::time_point now) {
  total_.fetch_add(1, std::memory_order_relaxed);
  bool wasQuiet;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Read under the same lock as the insert, so only the first datagram after a quiet spell wakes
    // the reporter.
    wasQuiet = QuietLocked();
    auto it = senders_.find(sender);
    // Only new senders spill into others_ once the map is full; known senders keep their own
    // tally.
    if (it == senders_.end() && senders_.size() >= MaxSenders) {
      ++others_.count;
      others_.lastSeen = now;
    } else {
      if (it == senders_.end()) it = senders_.emplace(sender, Tally{}).first;
      ++it->second.count;
      it->second.lastSeen = now;
    }
  }
  if (wasQuiet && wake_) wake_();
}

bool RejectedSenders::Quiet() const {
  std::lock_guard<std::mutex> g(mutex_);
  return QuietLocked();
}

void RejectedSenders::Report(Clock::time_point now) {
  std::vector<std::string> lines;
  const auto due = [now](Tally& t) {
    // A tally never reported is due at once; after that, at most one line per ReportInterval, e.g.
    // counts at 0 s and 30 s give one line at 0 s and the next at 60 s or later.
    if (t.count == 0 || (t.reported && now - t.lastLine < ReportInterval)) return false;
    t.reported = true;
    t.lastLine = now;
    return true;
  };
  const auto line = [](const std::string& who, uint64_t count) {
    return "Live audio from " + who + " ignored: " + std::to_string(count) +
           " datagrams in the last minute";
  };
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      Tally& t = it->second;
      if (due(t)) {
        lines.push_back(line(FormatIPv4(it->first), t.count));
        t.count = 0;
      }
      // Quiet for a minute since its last line: a return is news again.
      if (t.count == 0 && now - t.lastLine >= ReportInterval && now - t.lastSeen >= ReportInterval)
        it = senders_.erase(it);
      else
        ++it;
    }
    if (due(others_)) {
      lines.push_back(line("further senders", others_.count));
      others_.count = 0;
    }
  }
  // The lines are gathered first, so the sink never runs while Count would be blocked.
  for (const auto& text : lines) sink_(text);
}
