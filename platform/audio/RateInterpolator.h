#pragma once
// Plays a stream a little faster or slower than it was made: each output
// frame is read between the four input frames around its position by a cubic
// (Catmull-Rom) curve, and the position moves on by the ratio (input frames
// per output frame) each time. Meant for trims of a few tenths of a percent,
// where a band-limited resampler's quality is not heard and its cost is: at
// a ratio of 1 from a fresh start every output frame is its input frame, bit
// for bit, and a change of ratio moves the position on without a seam.
//
// Two ways to drive it: frame by frame (Make one frame, then Push while
// NeedsInput), or in blocks (Process, like a streaming resampler). Both keep
// the same state and may be mixed.
//
// Threads: one caller at a time; plain arithmetic. Nothing throws.
#include <cstddef>

class RateInterpolator {
 public:
  static constexpr int MaxChannels = 2;
  static constexpr double MinRatio = 0.5, MaxRatio = 1.5;

  // The weights of the four frames around a position t (0 to 1) past the
  // second: the curve runs through the second at t = 0 (weights 0, 1, 0, 0,
  // so the frame comes out exactly) and through the third at t = 1.
  template <typename T>
  static void Weights(T t, T w[4]) {
    const T t2 = t * t, t3 = t2 * t;
    w[0] = T(0.5) * (2 * t2 - t3 - t);
    w[1] = T(0.5) * (3 * t3 - 5 * t2 + 2);
    w[2] = T(0.5) * (4 * t2 - 3 * t3 + t);
    w[3] = T(0.5) * (t3 - t2);
  }

  explicit RateInterpolator(int channels = 1);

  int Channels() const { return channels_; }
  // Clamped to [MinRatio, MaxRatio]; takes effect from the next output frame.
  void SetRatio(double ratio);
  double Ratio() const { return ratio_; }

  // Starts afresh: the next output frame is the next frame pushed, exactly,
  // with `before` (the frame heard just before it; silence when null) as the
  // curve's run-up.
  void Restart(const float* before = nullptr);

  // Frame by frame. NeedsInput: another input frame must come before the
  // next output frame can be made.
  bool NeedsInput() const { return have_ < 4 || phase_ >= 1; }
  void Push(const float* frame);
  // The output frame at the current position (only while !NeedsInput()),
  // then the position moves on by the ratio.
  void Make(double* frame);

  // In blocks: takes input frames from `in` (reporting how many it used) and
  // makes up to `outFrames` output frames; returns how many it made. Input
  // it did not use is offered again next time.
  size_t Process(const float* in, size_t inFrames, size_t& inUsed, float* out, size_t outFrames);
  // The output frames still owed to what has been pushed, once no more input
  // comes (the last frames pushed are held for the curve's run-out); at most
  // 3. Afterwards the interpolator restarts behind the last frame.
  size_t Drain(float* out, size_t outFrames);

 private:
  template <int Channels>
  size_t Run(const float* s, size_t frames, double& position, float* out, size_t outFrames) const;
  size_t Run(const float* s, size_t frames, double& position, float* out, size_t outFrames) const;
  void DropFirst();

  int channels_;
  double ratio_ = 1.0;
  // The frames around the position, the first one before it: window_[0] is
  // input frame i - 1 where i is the whole part of the position; have_ of
  // them are known.
  float window_[4][MaxChannels] = {};
  int have_ = 0;
  double phase_ = 0;  // the position's fraction past window_[1]
};
