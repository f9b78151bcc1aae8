#pragma once
// Live audio from senders that LiveSources leaves out, counted per sender
// and reported at most once a minute per sender, so that no sender can write
// the log by sending.
//
// Threads: Count from any listener thread, once per refused datagram; Report
// from one thread (the service thread, once a main-loop pass); Total from
// any. A mutex guards the counts; the sink runs in Report outside it.
// Nothing throws except std::bad_alloc.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class RejectedSenders {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;
  static constexpr std::chrono::seconds ReportInterval{60};
  // Senders counted one by one; more (forged addresses) share one count.
  static constexpr std::size_t MaxSenders = 1024;

  explicit RejectedSenders(Sink sink = {});  // the service log unless given
  // Called from Count when a refused datagram arrives while nothing was
  // counted, so a sleeping reporter wakes for it; set before the first Count.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Nothing counted that Report has yet to tell or forget.
  bool Quiet() const;

  void Count(uint32_t sender, Clock::time_point now = Clock::now());
  // A line for each sender with refused datagrams whose last line is a
  // minute old (or that has had none yet); forgets senders quiet for a minute.
  void Report(Clock::time_point now = Clock::now());
  // Refused datagrams since start.
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  struct Tally {
    uint64_t count = 0;
    bool reported = false;  // a line was written at lastLine
    Clock::time_point lastLine{};
    Clock::time_point lastSeen{};
  };

  bool QuietLocked() const { return senders_.empty() && others_.count == 0; }

  Sink sink_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Tally> senders_;
  Tally others_;  // senders beyond MaxSenders
  std::atomic<uint64_t> total_{0};
};
