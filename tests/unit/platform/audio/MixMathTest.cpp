// The mixer's per-sample loops against the plain formulas they stand for, at
// every length around the vector width (the vector part and the rest).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/audio/MixMath.h"

namespace {

// Covers full scale, beyond it both ways, rounding toward zero and tiny values.
float TestSample(size_t i) {
  static const float values[] = {0.0f,          0.5f,  -0.5f, 1.0f,       -1.0f,    1.5f,
                                 -7.0f,         1e9f,  -1e9f, 0.9999f,    -0.9999f, 3.0f / 32767,
                                 -3.5f / 32767, 1e-7f, 0.25f, -0.123456f, 0.7071f};
  return values[i % (sizeof(values) / sizeof(values[0]))] * (i % 3 == 2 ? 0.5f : 1.0f);
}

TEST(MixMath, ClipToS16ScalesClipsAndTruncatesAtEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = TestSample(i + n);
    std::vector<int16_t> out(n + 1, 12345);  // the extra one must stay untouched
    ClipToS16(in.data(), out.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const float clipped = std::fmin(std::fmax(in[i], -1.0f), 1.0f);
      EXPECT_EQ(out[i], int16_t(std::trunc(clipped * 32767.0f)))
          << "n=" << n << " i=" << i << " in=" << in[i];
    }
    EXPECT_EQ(out[n], 12345) << "n=" << n;
  }
}

TEST(MixMath, AddStereoAndMonoSumIntoTheMix) {
  for (size_t frames = 0; frames <= 20; ++frames) {
    std::vector<float> mix(2 * frames + 2), stereo(2 * frames), mono(frames);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] = 0.01f * float(i);
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = TestSample(i);
    for (size_t i = 0; i < frames; ++i) mono[i] = TestSample(i + 5);
    std::vector<float> want = mix;
    for (size_t i = 0; i < frames; ++i) {
      want[2 * i] += stereo[2 * i] + mono[i];
      want[2 * i + 1] += stereo[2 * i + 1] + mono[i];
    }
    AddStereo(mix.data(), stereo.data(), frames);
    AddMono(mix.data(), mono.data(), frames);  // on top of the stereo sum
    for (size_t i = 0; i < mix.size(); ++i)
      EXPECT_FLOAT_EQ(mix[i], want[i]) << "frames=" << frames << " i=" << i;
  }
}

}  // namespace
