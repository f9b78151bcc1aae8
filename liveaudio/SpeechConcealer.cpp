#include "liveaudio/SpeechConcealer.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int MinPeriod = 40;
constexpr int MaxPeriod = 120;
constexpr int CorrelationWindow = 160;  // the last 20 ms are matched against earlier audio
}  // namespace

void SpeechConcealer::Remember(int sample) {
  history_[size_t(historyPos_)] = sample;
  historyPos_ = (historyPos_ + 1) % HistoryLength;
}

int SpeechConcealer::History(int back) const {
  return history_[size_t((historyPos_ - back + HistoryLength) % HistoryLength)];
}

int SpeechConcealer::PitchPeriod() const {
  // Normalised cross-correlation of the latest window with the window one
  // period earlier; the best lag is the period (or a multiple of a short one).
  int best = MinPeriod;
  double bestScore = -2;
  for (int lag = MinPeriod; lag <= MaxPeriod; ++lag) {
    double xy = 0, yy = 0, xx = 0;
    for (int i = 1; i <= CorrelationWindow; ++i) {
      const double x = History(i), y = History(i + lag);
      xy += x * y;
      yy += y * y;
      xx += x * x;
    }
    const double score = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
    if (score > bestScore + 1e-9) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

int SpeechConcealer::Repeated() {
  const int v = period_[periodPos_];
  periodPos_ = (periodPos_ + 1) % period_.size();
  return v;
}

int SpeechConcealer::Conceal() {
  if (!concealing_) {
    concealing_ = true;
    concealed_ = 0;
    fadeLeft_ = 0;
    const int period = PitchPeriod();
    period_.resize(size_t(period));
    for (int i = 0; i < period; ++i) period_[size_t(i)] = History(period - i);
    periodPos_ = 0;
  }
  const int k = concealed_++;
  int v = 0;
  if (k < SilentAfterSamples) {
    v = Repeated();
    if (k >= FullLevelSamples)
      v = int(v * (1.0 - double(k - FullLevelSamples) / (SilentAfterSamples - FullLevelSamples)));
  }
  // What was played, concealment included: the next concealment continues it.
  Remember(v);
  return v;
}

int SpeechConcealer::Heard(int sample) {
  if (concealing_) {
    concealing_ = false;
    fadeLeft_ = CrossFadeSamples;
  }
  int out = sample;
  if (fadeLeft_ > 0) {
    // The repetition goes on under the returning audio and fades out of it.
    const int k = concealed_++;
    int continued = 0;
    if (k < SilentAfterSamples) {
      continued = Repeated();
      if (k >= FullLevelSamples)
        continued = int(continued * (1.0 - double(k - FullLevelSamples) /
                                               (SilentAfterSamples - FullLevelSamples)));
    }
    const double w = double(CrossFadeSamples - fadeLeft_ + 1) / (CrossFadeSamples + 1);
    out = int(w * sample + (1 - w) * continued);
    --fadeLeft_;
  }
  Remember(out);
  return out;
}

void SpeechConcealer::Reset() {
  history_.fill(0);
  historyPos_ = 0;
  concealing_ = false;
  concealed_ = 0;
  fadeLeft_ = 0;
  period_.clear();
  periodPos_ = 0;
}
