/*
 * Keeps the last 30 ms of decoded interleaved audio and, when audio is lost, builds a replacement
 * from it. The replacement is the last pitch period, found by normalised autocorrelation of the
 * channel mean, repeated, held at full level and then faded out. Remember feeds the history, and a
 * format change discards it. Make clears the history and arms a fade-in. FadeInAfterGap then ramps
 * the next decoded audio, keeping its progress in fadeInDone_ across calls.
 */
#include "platform/audio/LossConcealment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
constexpr double HistorySeconds = 0.03;
constexpr double ShortestPeriod = 0.001;  // 1000 Hz
constexpr double LongestPeriod = 0.015;   // 67 Hz
constexpr double HoldSeconds = 0.02;      // at full level before the fade
constexpr double LongestFade = 0.06;
constexpr double FadeInSeconds = 0.004;
constexpr double Pi = 3.14159265358979323846;
}  // namespace

void LossConcealment::Remember(const PcmFormat& format, const float* data, size_t frames) {
  if (!(format == format_)) {
    history_.clear();
    format_ = format;
  }
  const size_t ch = size_t(std::max(format.channels, 1));
  // At 48000 Hz stereo this keeps 1440 frames, which is 2880 samples.
  const size_t keep = size_t(HistorySeconds * format.rate) * ch;
  history_.insert(history_.end(), data, data + frames * ch);
  if (history_.size() > keep)
    history_.erase(history_.begin(), history_.begin() + ptrdiff_t(history_.size() - keep));
}

// The lag at which the end of the history best matches itself (normalised
// correlation of the channels' mean), in frames; 0 when there is too little.
size_t LossConcealment::FindPeriod() const {
  const size_t ch = size_t(std::max(format_.channels, 1));
  const size_t n = history_.size() / ch;
  const size_t minLag = std::max<size_t>(size_t(ShortestPeriod * format_.rate), 2);
  // Capping at n/2 keeps the window (n - maxLag) at least as long as any lag tried. With 1440
  // frames at 48 kHz, lags run from 48 to 720.
  const size_t maxLag = std::min(size_t(LongestPeriod * format_.rate), n / 2);
  if (maxLag <= minLag) return 0;
  std::vector<float> mono(n);
  for (size_t i = 0; i < n; ++i) {
    float s = 0;
    for (size_t c = 0; c < ch; ++c) s += history_[i * ch + c];
    mono[i] = s / float(ch);
  }
  const size_t window = n - maxLag;
  size_t best = 0;
  double bestScore = -2;
  for (size_t lag = minLag; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = n - window; i < n; ++i) {
      xy += double(mono[i]) * mono[i - lag];
      xx += double(mono[i]) * mono[i];
      yy += double(mono[i - lag]) * mono[i - lag];
    }
    const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    // Within 1e-9 of the best score, the shorter lag found first is kept.
    if (score > bestScore + 1e-9) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

std::vector<float> LossConcealment::Make(size_t frames) {
  const size_t ch = size_t(std::max(format_.channels, 1));
  std::vector<float> out(frames * ch, 0.0f);
  const size_t n = history_.size() / ch;
  const size_t period = FindPeriod();
  // This is armed even when the result is silence.
  fadeInDone_ = 0;
  if (period == 0 || frames == 0) return out;
  // Level held for a moment, then a raised-cosine fade that reaches silence
  // by the end of the gap at the latest.
  const size_t hold = std::min(size_t(HoldSeconds * format_.rate), frames / 3);
  const size_t fade = std::min(size_t(LongestFade * format_.rate), frames - hold);
  for (size_t k = 0; k < hold + fade; ++k) {
    const double gain = k < hold ? 1.0 : 0.5 * (1 + std::cos(Pi * double(k - hold + 1) / fade));
    // With n = 1440 and period = 100, frames k = 0 and k = 100 both read frame 1340.
    const size_t from = n - period + k % period;
    for (size_t c = 0; c < ch; ++c) out[k * ch + c] = float(history_[from * ch + c] * gain);
  }
  // A second Make in a row finds n = 0, so FindPeriod returns 0 and the output is silence.
  history_.clear();
  return out;
}

void LossConcealment::FadeInAfterGap(float* data, size_t frames) {
  const size_t length = size_t(FadeInSeconds * format_.rate);
  if (fadeInDone_ >= length) return;
  const size_t ch = size_t(std::max(format_.channels, 1));
  for (size_t k = 0; k < frames && fadeInDone_ < length; ++k, ++fadeInDone_) {
    // The ramp starts at zero gain; at 48 kHz it lasts 192 frames.
    const float gain = float(fadeInDone_) / float(length);
    for (size_t c = 0; c < ch; ++c) data[k * ch + c] *= gain;
  }
}
