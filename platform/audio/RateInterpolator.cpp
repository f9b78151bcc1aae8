#include "platform/audio/RateInterpolator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

RateInterpolator::RateInterpolator(int channels) : channels_(std::clamp(channels, 1, MaxChannels)) {
  Restart();
}

void RateInterpolator::SetRatio(double ratio) {
  ratio_ = std::clamp(ratio, MinRatio, MaxRatio);
}

void RateInterpolator::Restart(const float* before) {
  std::memset(window_, 0, sizeof window_);
  if (before) std::memcpy(window_[0], before, sizeof(float) * size_t(channels_));
  have_ = 1;
  phase_ = 0;
}

void RateInterpolator::DropFirst() {
  std::memmove(window_[0], window_[1], sizeof window_[0] * 3);
  --have_;
}

void RateInterpolator::Push(const float* frame) {
  if (phase_ >= 1 && have_ > 1) {
    DropFirst();
    phase_ -= 1;
  }
  // A frame pushed while none is needed would move every later one out of
  // place; the caller asks NeedsInput first.
  if (have_ == 4) return;
  std::memcpy(window_[have_], frame, sizeof(float) * size_t(channels_));
  ++have_;
}

void RateInterpolator::Make(double* frame) {
  double w[4];
  Weights(phase_, w);
  for (int c = 0; c < channels_; ++c)
    frame[c] =
        w[0] * window_[0][c] + w[1] * window_[1][c] + w[2] * window_[2][c] + w[3] * window_[3][c];
  phase_ += ratio_;
}

// Frames s[0, frames): makes output frames from `position` on (its whole
// part is the second of the four frames used) while the frames reach.
template <int Channels>
size_t RateInterpolator::Run(const float* s, size_t frames, double& position, float* out,
                             size_t outFrames) const {
  size_t made = 0;
  double q = position;
  const double step = ratio_;
#if defined(__SSE2__)
  if constexpr (Channels == 2) {
    // Four output frames at a time: their weights side by side in one
    // register each, then both channels of each frame as below.
    const __m128 half = _mm_set1_ps(0.5f), two = _mm_set1_ps(2), three = _mm_set1_ps(3),
                 four = _mm_set1_ps(4), five = _mm_set1_ps(5);
    while (made + 4 <= outFrames) {
      const double at1 = q + step, at2 = at1 + step, at3 = at2 + step;
      const size_t whole[4] = {size_t(int64_t(q)), size_t(int64_t(at1)), size_t(int64_t(at2)),
                               size_t(int64_t(at3))};
      if (whole[3] + 2 >= frames) break;
      const __m128 t = _mm_setr_ps(float(q - double(whole[0])), float(at1 - double(whole[1])),
                                   float(at2 - double(whole[2])), float(at3 - double(whole[3])));
      const __m128 t2 = _mm_mul_ps(t, t), t3 = _mm_mul_ps(t2, t);
      const __m128 w0 = _mm_mul_ps(half, _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(two, t2), t3), t));
      const __m128 w1 = _mm_mul_ps(
          half, _mm_add_ps(_mm_sub_ps(_mm_mul_ps(three, t3), _mm_mul_ps(five, t2)), two));
      const __m128 w2 =
          _mm_mul_ps(half, _mm_add_ps(_mm_sub_ps(_mm_mul_ps(four, t2), _mm_mul_ps(three, t3)), t));
      const __m128 w3 = _mm_mul_ps(half, _mm_sub_ps(t3, t2));
      // Frame k takes [w0 w0 w1 w1] and [w2 w2 w3 w3] of its lane.
      const __m128 lo01 = _mm_unpacklo_ps(w0, w1), hi01 = _mm_unpackhi_ps(w0, w1);
      const __m128 lo23 = _mm_unpacklo_ps(w2, w3), hi23 = _mm_unpackhi_ps(w2, w3);
      const auto frame = [&](size_t k, __m128 front, __m128 back) {
        const float* p = s + (whole[k] - 1) * 2;
        const __m128 sum =
            _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), front), _mm_mul_ps(_mm_loadu_ps(p + 4), back));
        const __m128 both = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + (made + k) * 2), both);
      };
      frame(0, _mm_shuffle_ps(lo01, lo01, _MM_SHUFFLE(1, 1, 0, 0)),
            _mm_shuffle_ps(lo23, lo23, _MM_SHUFFLE(1, 1, 0, 0)));
      frame(1, _mm_shuffle_ps(lo01, lo01, _MM_SHUFFLE(3, 3, 2, 2)),
            _mm_shuffle_ps(lo23, lo23, _MM_SHUFFLE(3, 3, 2, 2)));
      frame(2, _mm_shuffle_ps(hi01, hi01, _MM_SHUFFLE(1, 1, 0, 0)),
            _mm_shuffle_ps(hi23, hi23, _MM_SHUFFLE(1, 1, 0, 0)));
      frame(3, _mm_shuffle_ps(hi01, hi01, _MM_SHUFFLE(3, 3, 2, 2)),
            _mm_shuffle_ps(hi23, hi23, _MM_SHUFFLE(3, 3, 2, 2)));
      q = at3 + step;
      made += 4;
    }
  }
#endif
  while (made < outFrames) {
    const size_t i = size_t(int64_t(q));
    if (i + 2 >= frames) break;
    float w[4];
    Weights(float(q - double(i)), w);
    const float* p = s + (i - 1) * Channels;
    float* o = out + made * Channels;
#if defined(__SSE2__)
    if constexpr (Channels == 2) {
      // Both channels of two frames in each register.
      const __m128 front = _mm_mul_ps(_mm_loadu_ps(p), _mm_setr_ps(w[0], w[0], w[1], w[1]));
      const __m128 back = _mm_mul_ps(_mm_loadu_ps(p + 4), _mm_setr_ps(w[2], w[2], w[3], w[3]));
      const __m128 sum = _mm_add_ps(front, back);
      const __m128 both = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
      _mm_storel_pi(reinterpret_cast<__m64*>(o), both);
    } else
#endif
    {
      for (int c = 0; c < Channels; ++c)
        o[c] = w[0] * p[c] + w[1] * p[Channels + c] + w[2] * p[2 * Channels + c] +
               w[3] * p[3 * Channels + c];
    }
    q += step;
    ++made;
  }
  position = q;
  return made;
}

size_t RateInterpolator::Run(const float* s, size_t frames, double& position, float* out,
                             size_t outFrames) const {
  return channels_ == 1 ? Run<1>(s, frames, position, out, outFrames)
                        : Run<2>(s, frames, position, out, outFrames);
}

size_t RateInterpolator::Process(const float* in, size_t inFrames, size_t& inUsed, float* out,
                                 size_t outFrames) {
  const size_t ch = size_t(channels_);
  const size_t held = size_t(have_);
  // Positions count frames of the window followed by the input: the
  // window's first frame is 0, the next output lies past frame 1.
  double position = 1 + phase_;
  // The head: the window and the first input frames, until the four frames
  // around the position all lie in the input.
  const size_t headIn = std::min<size_t>(inFrames, 3);
  float head[7 * MaxChannels];
  for (size_t k = 0; k < held; ++k) std::memcpy(head + k * ch, window_[k], sizeof(float) * ch);
  if (headIn) std::memcpy(head + held * ch, in, sizeof(float) * ch * headIn);
  size_t made = Run(head, held + headIn, position, out, outFrames);
  if (made < outFrames && headIn == 3) {
    double inPosition = position - double(held);
    made += Run(in, inFrames, inPosition, out + made * ch, outFrames - made);
    position = inPosition + double(held);
  }
  // Keep the frame before the position and up to three from it on.
  const size_t frames = held + inFrames;
  const size_t keepFrom = std::min(size_t(position) - 1, frames - 1);
  const size_t kept = std::min<size_t>(4, frames - keepFrom);
  float window[4][MaxChannels];
  for (size_t k = 0; k < kept; ++k) {
    const size_t j = keepFrom + k;
    std::memcpy(window[k], j < held ? window_[j] : in + (j - held) * ch, sizeof(float) * ch);
  }
  std::memcpy(window_, window, sizeof window);
  have_ = int(kept);
  phase_ = position - double(keepFrom + 1);
  const size_t through = keepFrom + kept;
  inUsed = through > held ? std::min(through - held, inFrames) : 0;
  return made;
}

size_t RateInterpolator::Drain(float* out, size_t outFrames) {
  float last[MaxChannels];
  std::memcpy(last, window_[have_ - 1], sizeof last);
  size_t made = 0;
  while (made < outFrames) {
    while (phase_ >= 1 && have_ > 1) {
      DropFirst();
      phase_ -= 1;
    }
    // Every frame pushed has been reached: the rest would be made up.
    if (1 + phase_ > double(have_ - 1)) break;
    float frames[4 * MaxChannels];
    for (int k = 0; k < 4; ++k)
      std::memcpy(frames + k * channels_, k < have_ ? window_[k] : last,
                  sizeof(float) * size_t(channels_));
    double position = 1 + phase_;
    Run(frames, 4, position, out + made * size_t(channels_), 1);
    phase_ = position - 1;
    ++made;
  }
  Restart(last);
  return made;
}
