#include "liveaudio/SpeechJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
constexpr int QuietAfterSamples = SpeechJitterBuffer::Rate;  // 1 s of silence played
constexpr int LateStreakToFollow = 3;
constexpr double FillSmoothing = 0.02;  // per packet: about a second at 50 packets a second
// The lead for cutting: it must see a stall's growth at once, and a cut's
// effect before the next one.
constexpr double FastFillSmoothing = 0.2;
constexpr auto TargetAfter = std::chrono::seconds(2);
constexpr double SteerSeconds = 5;      // a lead this many seconds of rate change away is corrected
constexpr double DeadBandSamples = 16;  // 2 ms: a clean stream plays untouched
constexpr int MaxExtraLead = SpeechJitterBuffer::Rate / 10;  // 100 ms more at most
constexpr auto LeadShrinkAfter = std::chrono::seconds(20);
constexpr int QuietLevel = 256;  // one step of the 8-bit PCM: -42 dB
constexpr int QuietRunSamples = SpeechJitterBuffer::Rate / 100;  // 10 ms quiet before skipping
constexpr double ShrinkPerPacket = 0.2;  // 10 samples a second: well within the rate change
// A lead this far above its target (a stall of the machine left it behind)
// is cut back by whole pitch periods, where no pause comes to skip in, down
// to CutUntil; the rate change takes the rest.
constexpr double CutAbove = SpeechJitterBuffer::Rate * 0.040;
constexpr double CutUntil = SpeechJitterBuffer::Rate * 0.010;
constexpr int CutWindow = SpeechJitterBuffer::Rate / 200;  // 5 ms matched and cross-faded
constexpr int MinCut = SpeechJitterBuffer::Rate / 200;     // 5 ms: one period of a 200 Hz voice
constexpr int MaxCut = SpeechJitterBuffer::Rate / 50;      // 20 ms: periods of 50 Hz up
constexpr int CutSpacing = SpeechJitterBuffer::Rate / 10;  // one cut per 100 ms played at most

int ToLinear(uint8_t u8) {
  return (int(u8) - 128) * 256;
}

uint8_t ToUnsigned8(int linear) {
  return uint8_t(std::clamp(int(std::lround(linear / 256.0)) + 128, 0, 255));
}

long Rounded(double v) {
  return std::lround(v);
}
}  // namespace

std::string CallEndedLine(const SpeechStreamCounters& c) {
  char text[200];
  std::snprintf(text, sizeof text,
                "RTP call ended: %lld packets, %lld lost, %lld reordered, %lld ms concealed, "
                "drift %+ld ppm",
                (long long)c.received, (long long)c.lost, (long long)c.reordered,
                (long long)c.ConcealedMs(), Rounded(c.driftPpm));
  return text;
}

std::string CallStatusText(const SpeechStreamCounters& c) {
  char text[240];
  std::snprintf(text, sizeof text,
                "%lld packets, %lld lost, %lld reordered, %lld late, %lld duplicated, "
                "%lld ms concealed, lead %ld ms, drift %+ld ppm",
                (long long)c.received, (long long)c.lost, (long long)c.reordered, (long long)c.late,
                (long long)c.duplicated, (long long)c.ConcealedMs(), Rounded(c.leadMs),
                Rounded(c.driftPpm));
  return text;
}

std::optional<SpeechStreamCounters> SpeechJitterBuffer::Insert(const RtpSpeechHeader& h,
                                                               const uint8_t* pcm, size_t size,
                                                               Clock::time_point now) {
  if (size == 0) return std::nullopt;
  std::lock_guard<std::mutex> g(m_);
  std::optional<SpeechStreamCounters> ended;
  const bool currentQuiet = now - lastAccepted_ >= TakeOverAfter;
  if (!inCall_) {
    inCall_ = true;
    counters_ = {};
    Anchor(h, now);
    Accept(h, 0, pcm, size, now);
    return ended;
  }
  if (h.ssrc != ssrc_) {
    // Another source mid-call is not mixed in; it takes over once the
    // current one has fallen silent (a sender that restarted its stream).
    if (!currentQuiet) {
      ++counters_.ignored;
      return ended;
    }
    ended = FinishCall();
    inCall_ = true;
    counters_ = {};
    Anchor(h, now);
    Accept(h, 0, pcm, size, now);
    return ended;
  }
  const int16_t delta = int16_t(uint16_t(h.sequence - highestSeq_));
  // A running stream moves on by a packet or two at a time; a jump of more
  // than a second of packets while it still sends is not its own.
  const bool distant = std::abs(int(delta)) > FarSequence || delta > MaxSequenceStep;
  if (state_ == State::Idle || state_ == State::Quiet || (distant && currentQuiet)) {
    // A new stretch of the call: it starts like the first.
    Anchor(h, now);
    Accept(h, 0, pcm, size, now);
    return ended;
  }
  if (distant) {
    ++counters_.ignored;
    return ended;
  }
  if (held_.count(highestExt_ + delta) || WasPlayed(h.sequence)) {
    ++counters_.duplicated;
    return ended;
  }
  if (state_ == State::Playing) {
    const int64_t ahead = int32_t(h.timestamp - playPos_);  // exact when summed or negated
    if (ahead + int32_t(size) <= 0) {
      ++counters_.late;
      // New packets that all come after their time: the sender's time has
      // moved behind ours (a pause its clock did not count); start again,
      // at once when nothing but silence would be cut.
      // A little late is the network's jitter, which a larger lead absorbs.
      const bool silent = held_.empty() && concealer_.Faded();
      if (delta > 0 && -ahead > MaxExtraLead && (silent || ++lateStreak_ >= LateStreakToFollow)) {
        Anchor(h, now);
        Accept(h, 0, pcm, size, now);
        return ended;
      }
      GrowLead(-ahead, size, now);
      return ended;
    }
  }
  // A timestamp more than a second from the stream's time is not its own.
  // Before the call plays, that time is its newest packet's, and one far from
  // it either way would play as that much of the sender's silence, holding
  // back every packet behind it.
  const int64_t apart = int32_t(h.timestamp - (state_ == State::Playing ? playPos_ : newestEnd_));
  if (apart > MaxAhead || (state_ != State::Playing && apart < -MaxAhead)) {
    if (!currentQuiet) {
      ++counters_.ignored;
      return ended;
    }
    Anchor(h, now);
    Accept(h, 0, pcm, size, now);
    return ended;
  }
  if (heldSamples_ + size > size_t(Capacity)) {
    ++counters_.ignored;
    return ended;
  }
  // Its start has played already (concealed): the lead is short for this network.
  if (state_ == State::Playing) {
    const int32_t ahead = int32_t(h.timestamp - playPos_);
    if (ahead < 0) GrowLead(-ahead, size, now);
  }
  Accept(h, delta, pcm, size, now);
  return ended;
}

void SpeechJitterBuffer::GrowLead(int32_t lateBy, size_t size, Clock::time_point now) {
  // The network is slower than the lead allows: play a little later from now
  // on (concealment stretches the time at once), up to a limit.
  const int stretch = std::min({lateBy, int(size), MaxExtraLead - int(extraLead_)});
  if (stretch > 0) {
    stretchDebt_ += stretch;
    extraLead_ += stretch;
    // The fill grows by as much once it is played: no call for a rate change.
    if (fillTarget_) *fillTarget_ += stretch;
    fillEma_ += stretch;
  }
  lastLate_ = now;
}

void SpeechJitterBuffer::Anchor(const RtpSpeechHeader& h, Clock::time_point now) {
  state_ = State::Waiting;
  ssrc_ = h.ssrc;
  highestSeq_ = h.sequence;
  highestExt_ = 0;
  held_.clear();
  heldSamples_ = 0;
  newestEnd_ = h.timestamp;
  playedAny_ = false;
  std::fill(played_.begin(), played_.end(), -1);
  lateStreak_ = 0;
  quietSamples_ = 0;
  unknownConcealed_ = 0;
  stretchDebt_ = 0;
  // Within a call a new stretch keeps the lead the call settled at: one that
  // starts on speech a stalled receiver held back would otherwise keep the
  // stall's delay to the end of the call.
  if (fillTarget_) *fillTarget_ -= extraLead_;
  extraLead_ = 0;
  quietRun_ = 0;
  spliced_.clear();
  splicedPos_ = 0;
  sinceCut_ = 0;
  cutting_ = false;
  playingExt_.reset();
  concealer_.Reset();
  ratio_ = 1.0;
  primed_ = false;
  fillMeasured_ = false;
  playingSince_.reset();
  driftOrigin_ = now;
  driftTsBase_ = 0;
  lastTsExt_ = 0;
  lastTs_ = h.timestamp;
  n_ = meanX_ = meanY_ = cxy_ = cxx_ = 0;
}

void SpeechJitterBuffer::Accept(const RtpSpeechHeader& h, int16_t delta, const uint8_t* pcm,
                                size_t size, Clock::time_point now) {
  const int64_t ext = highestExt_ + delta;
  if (delta > 0) {
    highestExt_ = ext;
    highestSeq_ = h.sequence;
  } else if (delta < 0) {
    ++counters_.reordered;
  }
  Packet p;
  p.sequence = h.sequence;
  p.timestamp = h.timestamp;
  p.pcm.assign(pcm, pcm + size);
  held_[ext] = std::move(p);
  heldSamples_ += size;
  const uint32_t end = h.timestamp + uint32_t(size);
  if (int32_t(end - newestEnd_) > 0) newestEnd_ = end;
  ++counters_.received;
  lastAccepted_ = now;
  lateStreak_ = 0;

  // The sender's clock against ours, from every packet's timestamp and arrival.
  lastTsExt_ += int32_t(h.timestamp - lastTs_);
  lastTs_ = h.timestamp;
  const double x = std::chrono::duration<double>(now - driftOrigin_).count();
  const double y = double(lastTsExt_ - driftTsBase_) / Rate - x;
  n_ += 1;
  const double dx = x - meanX_;
  meanX_ += dx / n_;
  meanY_ += (y - meanY_) / n_;
  cxy_ += dx * (y - meanY_);
  cxx_ += dx * (x - meanX_);

  MeasureFill(now);
}

void SpeechJitterBuffer::MeasureFill(Clock::time_point now) {
  if (state_ != State::Playing) return;
  if (!playingSince_) playingSince_ = now;
  // What a cut has taken from the timeline and not yet played is held too.
  const double fill =
      double(int32_t(newestEnd_ - playPos_)) + double(spliced_.size() - splicedPos_);
  fillEma_ = fillMeasured_ ? fillEma_ + FillSmoothing * (fill - fillEma_) : fill;
  fastFill_ = fillMeasured_ ? fastFill_ + FastFillSmoothing * (fill - fastFill_) : fill;
  fillMeasured_ = true;
  // The lead the stream settled at after its start is the one kept.
  if (!fillTarget_ && now - *playingSince_ >= TargetAfter) fillTarget_ = fillEma_;
  // A lead grown for a slow network goes back slowly once it is quick again.
  if (extraLead_ > 0 && now - lastLate_ > LeadShrinkAfter) {
    const double shrink = std::min(extraLead_, ShrinkPerPacket);
    extraLead_ -= shrink;
    if (fillTarget_) *fillTarget_ -= shrink;
  }
}

void SpeechJitterBuffer::UpdateRate() {
  if (!fillTarget_) {
    ratio_ = 1.0;
    return;
  }
  const double error = fillEma_ - *fillTarget_;
  if (std::abs(error) < DeadBandSamples) {
    ratio_ = 1.0;
    return;
  }
  ratio_ = 1.0 + std::clamp(error / (SteerSeconds * Rate), -MaxRateChange, MaxRateChange);
}

bool SpeechJitterBuffer::WasPlayed(uint16_t seq) const {
  return played_[seq % played_.size()] == int32_t(seq);
}

void SpeechJitterBuffer::MarkPlayed(uint16_t seq) {
  played_[seq % played_.size()] = int32_t(seq);
}

bool SpeechJitterBuffer::CutDue() {
  if (!fillTarget_ || stretchDebt_ > 0 || sinceCut_ < CutSpacing ||
      int(heldSamples_) < MaxCut + CutWindow)
    return false;
  const double excess = fastFill_ - *fillTarget_;
  if (excess > CutAbove)
    cutting_ = true;
  else if (excess < CutUntil)
    cutting_ = false;
  return cutting_;
}

void SpeechJitterBuffer::CutPitchPeriods() {
  // The next stretch of the timeline, then the lag at which it best matches
  // itself: a whole number of pitch periods (of a tone, of a voice). The
  // stretch plays from its start, cross-fades into its copy one lag later
  // and goes on from there, so the lag is left out without a seam.
  std::vector<int> x(size_t(MaxCut + CutWindow));
  for (int& v : x) v = NextTimelineSample();
  int lag = MaxCut;
  double best = -2;
  for (int l = MaxCut; l >= MinCut; --l) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < CutWindow; ++i) {
      xy += double(x[size_t(i)]) * x[size_t(i + l)];
      xx += double(x[size_t(i)]) * x[size_t(i)];
      yy += double(x[size_t(i + l)]) * x[size_t(i + l)];
    }
    // Silence matches at every lag: the longest cut then.
    const double match = xx * yy > 0 ? xy / std::sqrt(xx * yy) : 1;
    if (match > best + 1e-3) {
      best = match;
      lag = l;
    }
  }
  spliced_.clear();
  splicedPos_ = 0;
  for (int i = 0; i < CutWindow; ++i)
    spliced_.push_back(int(std::lround(
        (double(CutWindow - i) * x[size_t(i)] + double(i) * x[size_t(i + lag)]) / CutWindow)));
  spliced_.insert(spliced_.end(), x.begin() + CutWindow + lag, x.end());
  fastFill_ -= lag;
  sinceCut_ = 0;
}

int SpeechJitterBuffer::TimelineSample() {
  if (splicedPos_ == spliced_.size() && CutDue()) CutPitchPeriods();
  if (splicedPos_ < spliced_.size()) {
    ++sinceCut_;
    return spliced_[splicedPos_++];
  }
  ++sinceCut_;
  int v = NextTimelineSample();
  quietRun_ = std::abs(v) <= QuietLevel ? quietRun_ + 1 : 0;
  // A lead well above its target (the output stalled, or the sender's clock
  // ran ahead) is taken back in quiet passages, where skipping is not heard.
  if (quietRun_ >= QuietRunSamples && fillTarget_ && !held_.empty() && stretchDebt_ == 0 &&
      fillEma_ - *fillTarget_ > 2 * DeadBandSamples) {
    v = NextTimelineSample();
    fillEma_ -= 1;
  }
  return v;
}

int SpeechJitterBuffer::NextTimelineSample() {
  if (stretchDebt_ > 0) {
    // Time put in for a larger lead: the timeline waits.
    --stretchDebt_;
    return concealer_.Conceal();
  }
  while (!held_.empty()) {
    auto front = held_.begin();
    Packet& p = front->second;
    const int32_t ahead = int32_t(p.timestamp - playPos_);
    const int32_t length = int32_t(p.pcm.size());
    if (int32_t(p.timestamp + uint32_t(length) - playPos_) <= 0) {  // its end, wrapping as RTP does
      // Its time went by while it waited behind an earlier packet.
      ++counters_.late;
      heldSamples_ -= p.pcm.size();
      held_.erase(front);
      continue;
    }
    quietSamples_ = 0;
    ++playPos_;
    if (ahead > 0) {
      // Before the next packet held: packets missing there are concealed; a
      // jump of the timestamps alone is the sender's silence.
      if (playedAny_ && int16_t(uint16_t(p.sequence - nextSeq_)) > 0) {
        ++counters_.concealedSamples;
        return concealer_.Conceal();
      }
      return concealer_.Heard(0);
    }
    if (!playingExt_ || *playingExt_ != front->first) {
      if (playedAny_) {
        const int gap = int16_t(uint16_t(p.sequence - nextSeq_));
        if (gap > 0) {
          counters_.lost += gap;
          counters_.concealedSamples += unknownConcealed_;
        }
      }
      unknownConcealed_ = 0;
      playedAny_ = true;
      nextSeq_ = uint16_t(p.sequence + 1);
      MarkPlayed(p.sequence);
      playingExt_ = front->first;
    }
    const int v = concealer_.Heard(ToLinear(p.pcm[size_t(-ahead)]));
    if (-ahead + 1 >= length) {
      heldSamples_ -= p.pcm.size();
      held_.erase(front);
    }
    return v;
  }
  ++playPos_;
  // Nothing held: a loss or the end of a talk spurt, which only the next
  // packet will tell; concealment either way, faded to silence by 60 ms.
  if (!concealer_.Faded()) {
    ++unknownConcealed_;
    return concealer_.Conceal();
  }
  if (++quietSamples_ >= QuietAfterSamples) state_ = State::Quiet;
  return 0;
}

int SpeechJitterBuffer::NextOutputSample() {
  if (!primed_) {
    // From silence: the first output is the timeline's first sample.
    interpolator_.Restart();
    primed_ = true;
  }
  while (interpolator_.NeedsInput()) {
    const float v = float(TimelineSample());
    interpolator_.Push(&v);
  }
  interpolator_.SetRatio(ratio_);
  double y = 0;
  interpolator_.Make(&y);
  // The samples the next output needs are taken now, so that what they
  // change (the end of a call) shows before it is asked for.
  while (interpolator_.NeedsInput()) {
    const float v = float(TimelineSample());
    interpolator_.Push(&v);
  }
  return int(std::lround(y));
}

int SpeechJitterBuffer::Read(uint8_t* dest, int size) {
  std::lock_guard<std::mutex> g(m_);
  if (state_ == State::Waiting && int(heldSamples_) > StartThreshold) {
    state_ = State::Playing;
    const Packet& first = held_.begin()->second;
    playPos_ = first.timestamp;
    nextSeq_ = first.sequence;
  }
  if (state_ != State::Playing) return 0;
  UpdateRate();
  int n = 0;
  while (n < size && state_ == State::Playing) dest[n++] = ToUnsigned8(NextOutputSample());
  return n;
}

std::optional<SpeechStreamCounters> SpeechJitterBuffer::Tick(Clock::time_point now) {
  std::lock_guard<std::mutex> g(m_);
  if (!inCall_ || now - lastAccepted_ < CallEndsAfter) return std::nullopt;
  return FinishCall();
}

std::optional<SpeechStreamCounters> SpeechJitterBuffer::EndCall() {
  std::lock_guard<std::mutex> g(m_);
  return FinishCall();
}

std::optional<SpeechStreamCounters> SpeechJitterBuffer::FinishCall() {
  if (!inCall_) return std::nullopt;
  SpeechStreamCounters c = Snapshot();
  inCall_ = false;
  state_ = State::Idle;
  fillTarget_.reset();
  held_.clear();
  heldSamples_ = 0;
  return c;
}

SpeechStreamCounters SpeechJitterBuffer::Snapshot() const {
  SpeechStreamCounters c = counters_;
  c.leadMs = state_ == State::Playing && fillMeasured_ ? fillEma_ * 1000.0 / Rate : 0;
  // A slope from a few seconds of arrivals is mostly their jitter.
  const double span = n_ > 1 ? std::sqrt(cxx_ / n_) : 0;
  c.driftPpm = span > 1.0 ? cxy_ / cxx_ * 1e6 : 0;
  return c;
}

bool SpeechJitterBuffer::Started() const {
  std::lock_guard<std::mutex> g(m_);
  return state_ == State::Playing ||
         (state_ == State::Waiting && int(heldSamples_) > StartThreshold);
}

bool SpeechJitterBuffer::InCall() const {
  std::lock_guard<std::mutex> g(m_);
  return inCall_;
}

SpeechStreamCounters SpeechJitterBuffer::Counters() const {
  std::lock_guard<std::mutex> g(m_);
  return Snapshot();
}

double SpeechJitterBuffer::RateRatio() const {
  std::lock_guard<std::mutex> g(m_);
  return ratio_;
}
