#include "liveaudio/SequenceWindow.h"

#include <algorithm>

#include "common/LogRateLimit.h"
#include "common/ServiceLog.h"
#include "liveaudio/LiveFeed.h"

SequenceWindow::SequenceWindow(LiveFeed& feed, SequencePolicy policy, LogRateLimit* lines)
    : feed_(feed), policy_(policy), lines_(lines) {}

SequenceCounts SequenceWindow::Counts() const {
  std::lock_guard<std::mutex> g(mutex_);
  return counts_;
}

void SequenceWindow::Pass(uint16_t seq, const uint8_t* payload, size_t size) {
  last_ = seq;
  // What a lost datagram carried is judged by what the others carry.
  meanPayload_ = meanPayload_ == 0 ? double(size) : meanPayload_ * 0.9 + double(size) * 0.1;
  feed_.Write(payload, size);
}

bool SequenceWindow::IsWaiting(uint16_t seq) const {
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [seq](const Waiting& w) { return w.seq == seq; });
}

void SequenceWindow::PassWaitingInOrder() {
  while (!waiting_.empty() && SequenceDistance(last_, waiting_.front().seq) == 1) {
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    Pass(w.seq, w.payload.data(), w.payload.size());
  }
}

void SequenceWindow::DeclareLostUpTo(uint16_t seq) {
  const int missing = SequenceDistance(last_, seq) - 1;
  if (missing <= 0) return;
  counts_.lost += uint64_t(missing);
  // A long run is a break: the decoder starts afresh there, but nothing is
  // made up for it (the stream has run dry or the numbering jumped).
  const size_t bytes = missing <= MaxConcealedRun ? size_t(missing * meanPayload_ + 0.5) : 1;
  feed_.MarkLoss(std::max<size_t>(bytes, 1));
  last_ = uint16_t(seq - 1);
}

void SequenceWindow::ExpireLocked(Clock::time_point now) {
  while (!waiting_.empty() &&
         (waiting_.front().arrived + policy_.window <= now || waiting_.size() > MaxWaiting)) {
    DeclareLostUpTo(waiting_.front().seq);
    PassWaitingInOrder();
  }
}

std::optional<SequenceWindow::Clock::time_point> SequenceWindow::Expire(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mutex_);
  ExpireLocked(now);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().arrived + policy_.window;
}

void SequenceWindow::Accept(const LiveDatagram& d, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mutex_);
  ++counts_.received;
  if (!d.rtp) {
    // Raw datagrams take no part in sequencing.
    if (d.size > 0) feed_.Write(d.payload, d.size);
    return;
  }
  if (!started_ || d.restart) {
    // What waited belongs before the new numbering.
    while (!waiting_.empty()) {
      DeclareLostUpTo(waiting_.front().seq);
      PassWaitingInOrder();
    }
    // The first datagram, or one that restarts, gives only its number; one
    // numbered 0 leaves the receiver without one, as a first datagram.
    started_ = d.seq != 0;
    last_ = d.seq;
    return;
  }
  if (policy_.clearAbove > 0 && feed_.DataLength() > policy_.clearAbove) feed_.Clear();
  const int ahead = SequenceDistance(last_, d.seq);
  if (ahead <= 0) {
    if (ahead == 0) {
      ++counts_.duplicated;
      return;
    }
    ++counts_.late;
    if (lines_)
      lines_->Line(OutOfOrderLine(d.seq));
    else
      LogLine(OutOfOrderLine(d.seq));
    // Two in a row behind, or one far behind, is a sender that numbers anew.
    const bool restarted =
        -ahead > RestartBehind || (behind_ && SequenceDistance(lastBehind_, d.seq) == 1);
    behind_ = true;
    lastBehind_ = d.seq;
    if (policy_.followRestartBehind && restarted) {
      waiting_.clear();
      last_ = d.seq;
      behind_ = false;
    }
    return;
  }
  behind_ = false;
  if (IsWaiting(d.seq)) {
    ++counts_.duplicated;
    return;
  }
  if (!waiting_.empty() && SequenceDistance(d.seq, waiting_.back().seq) > 0) ++counts_.reordered;
  if (ahead == 1) {
    Pass(d.seq, d.payload, d.size);
    PassWaitingInOrder();
  } else {
    Waiting w{d.seq, now, std::vector<uint8_t>(d.payload, d.payload + d.size)};
    const auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& x) {
      return SequenceDistance(d.seq, x.seq) > 0;
    });
    // The hole before the first waiting one has been known since the
    // earliest of them came.
    if (at == waiting_.begin() && !waiting_.empty())
      w.arrived = std::min(w.arrived, waiting_.front().arrived);
    waiting_.insert(at, std::move(w));
  }
  ExpireLocked(now);
}
