#pragma once
// Puts the RTP-framed datagrams of a live MP3 stream back in sequence order
// before their payloads go to the feed: a datagram that comes ahead of a
// missing one waits a short while (at most Window, time the prebuffer already
// holds, so nothing is added to the delay) for it; a missing one that has not
// come by then is lost, and the feed is told how many bytes it carried, so the
// stream keeps its timing. Sequence numbers compare in serial-number
// arithmetic and run on through 65535. A datagram behind what has been passed
// on is dropped with the out-of-order line; a repeat is dropped.
//
// Threads: Accept on the receiver's datagram thread, Expire on the stream's
// decoder thread (and the burst wait); a lock of its own serialises them and
// every write to the feed. Counts from any thread. Nothing throws except
// std::bad_alloc.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "liveaudio/LiveDatagram.h"

class LiveFeed;
class LogRateLimit;

struct SequenceCounts {
  uint64_t received = 0;    // datagrams, raw ones included
  uint64_t lost = 0;        // never came (or came after their time)
  uint64_t reordered = 0;   // came after a later one and were put back in place
  uint64_t late = 0;        // came after their place had been passed on: dropped
  uint64_t duplicated = 0;  // a repeat of one already taken or waiting
  SequenceCounts operator-(const SequenceCounts& o) const {
    return {received - o.received, lost - o.lost, reordered - o.reordered, late - o.late,
            duplicated - o.duplicated};
  }
};

struct SequencePolicy {
  // The multicast receiver empties a feed above this many bytes (0: never).
  int32_t clearAbove = 0;
  // The multicast receiver takes a number far behind, or two in a row
  // behind, as a sender that restarted its numbering without a marker, and
  // follows it.
  bool followRestartBehind = false;
  std::chrono::milliseconds window{80};

  // What the multicast receiver does beyond the unicast one.
  static SequencePolicy Multicast() {
    SequencePolicy p;
    p.clearAbove = MulticastClearThreshold;
    p.followRestartBehind = true;
    return p;
  }
};

class SequenceWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // The out-of-order line goes through `lines` when given.
  SequenceWindow(LiveFeed& feed, SequencePolicy policy, LogRateLimit* lines = nullptr);

  void Accept(const LiveDatagram& datagram, Clock::time_point now);
  // Passes on what has waited its time, declaring what it waited for lost;
  // returns when the next waiting datagram is due, if any.
  std::optional<Clock::time_point> Expire(Clock::time_point now);
  SequenceCounts Counts() const;

  // More missing in one run than this is a break in the stream (a sender
  // that jumped its numbering, a long outage), not a loss to conceal.
  static constexpr int MaxConcealedRun = 16;
  // More waiting than this passes the oldest on at once.
  static constexpr size_t MaxWaiting = 32;
  // A number this far behind is a restart to a multicast receiver.
  static constexpr int RestartBehind = 100;

 private:
  struct Waiting {
    uint16_t seq;
    Clock::time_point arrived;
    std::vector<uint8_t> payload;
  };
  void Pass(uint16_t seq, const uint8_t* payload, size_t size);
  void PassWaitingInOrder();
  void ExpireLocked(Clock::time_point now);
  void DeclareLostUpTo(uint16_t seq);
  bool IsWaiting(uint16_t seq) const;

  LiveFeed& feed_;
  const SequencePolicy policy_;
  LogRateLimit* const lines_;
  mutable std::mutex mutex_;
  bool started_ = false;  // a number to compare with
  uint16_t last_ = 0;     // the last number passed on (or restarted at)
  double meanPayload_ = 0;
  bool behind_ = false;  // the last datagram was behind, numbered lastBehind_
  uint16_t lastBehind_ = 0;
  std::deque<Waiting> waiting_;  // in sequence order, all ahead of last_ + 1
  SequenceCounts counts_;
};
