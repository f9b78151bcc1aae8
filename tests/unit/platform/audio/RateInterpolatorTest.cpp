// The interpolator that trims a stream's pace: at a ratio of 1 it hands the
// input on bit for bit, however the blocks fall; at +-0.2 % it takes that much
// more or less input and a tone comes through clean, at the pitch moved by
// the ratio; frame by frame and in blocks it makes the same audio.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "platform/audio/RateInterpolator.h"
#include "tests/support/ToneAnalysis.h"

namespace {

constexpr int Rate = 44100;

std::vector<float> Tone(double frequency, size_t frames, int channels) {
  std::vector<float> v(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * size_t(channels) + size_t(c)] =
          float((c ? 0.4 : 0.5) * std::sin(2 * std::numbers::pi * frequency * double(i) / Rate));
  return v;
}

// Feeds `in` through in blocks of random sizes, asking for output in random
// sizes, then drains; everything made, interleaved.
std::vector<float> Blocks(RateInterpolator& r, const std::vector<float>& in, unsigned seed,
                          size_t* consumedBeforeDrain = nullptr) {
  const size_t ch = size_t(r.Channels());
  const size_t frames = in.size() / ch;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> inSize(1, 700), outSize(1, 900);
  std::vector<float> out, buf;
  size_t pos = 0;
  while (pos < frames) {
    const size_t offer = std::min(inSize(rng), frames - pos);
    size_t offered = 0;
    while (offered < offer) {
      const size_t want = outSize(rng);
      buf.resize(want * ch);
      size_t used = 0;
      const size_t made =
          r.Process(in.data() + (pos + offered) * ch, offer - offered, used, buf.data(), want);
      out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(made * ch));
      offered += used;
      if (used == 0 && made < want) break;
    }
    pos += offered;
  }
  if (consumedBeforeDrain) *consumedBeforeDrain = pos;
  buf.resize(8 * ch);
  const size_t tail = r.Drain(buf.data(), 8);
  out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(tail * ch));
  return out;
}

TEST(RateInterpolator, AtRatioOneEveryFrameComesOutUnchangedHoweverTheBlocksFall) {
  for (const int channels : {1, 2}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, seed " << seed);
      std::vector<float> in(20000 * size_t(channels));
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> value(-1, 1);
      for (float& v : in) v = value(rng);
      RateInterpolator r(channels);
      const std::vector<float> out = Blocks(r, in, seed);
      ASSERT_EQ(out.size(), in.size());
      EXPECT_EQ(out, in);
    }
  }
}

TEST(RateInterpolator, ATrimmedToneComesThroughCleanAtItsNewPitch) {
  for (const int channels : {1, 2}) {
    for (const double ratio : {1.002, 0.998, 1.0005}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, ratio " << ratio);
      const double f = 1018;
      const size_t frames = size_t(Rate) * 10;
      const std::vector<float> in = Tone(f, frames, channels);
      RateInterpolator r(channels);
      r.SetRatio(ratio);
      size_t consumed = 0;
      const std::vector<float> out = Blocks(r, in, 7, &consumed);
      const double made = double(out.size() / size_t(channels));
      EXPECT_NEAR(double(frames) / made, ratio, 0.00002);
      std::vector<float> left(out.size() / size_t(channels));
      for (size_t i = 0; i < left.size(); ++i) left[i] = out[i * size_t(channels)];
      EXPECT_EQ(CountClicks(left, Rate, f * ratio), 0);
      EXPECT_GT(ToneAmplitude(left, Rate, f * ratio), 0.49);
    }
  }
}

// A change of ratio in mid-stream moves the position on from where it is:
// no jump in the tone.
TEST(RateInterpolator, ARatioChangedMidStreamLeavesNoSeam) {
  const double f = 440;
  const std::vector<float> in = Tone(f, size_t(Rate) * 4, 1);
  RateInterpolator r(1);
  std::vector<float> out, buf(441);
  size_t pos = 0;
  for (int k = 0; pos + 500 < in.size(); ++k) {
    r.SetRatio(k % 20 < 10 ? 1.002 : 0.998);
    size_t used = 0;
    const size_t made = r.Process(in.data() + pos, 500, used, buf.data(), buf.size());
    pos += used;
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(made));
  }
  ASSERT_GT(out.size(), size_t(Rate) * 3);
  EXPECT_EQ(CountClicks(out, Rate, f), 0);
}

TEST(RateInterpolator, FrameByFrameAndInBlocksMakeTheSameAudio) {
  for (const double ratio : {1.0, 1.002, 0.998}) {
    SCOPED_TRACE(ratio);
    const std::vector<float> in = Tone(1500, 30000, 1);
    RateInterpolator blocks(1), frames(1);
    blocks.SetRatio(ratio);
    frames.SetRatio(ratio);
    size_t consumed = 0;
    const std::vector<float> a = Blocks(blocks, in, 11, &consumed);
    std::vector<double> b;
    size_t next = 0;
    while (true) {
      while (frames.NeedsInput() && next < in.size()) frames.Push(&in[next++]);
      if (frames.NeedsInput()) break;
      double y = 0;
      frames.Make(&y);
      b.push_back(y);
    }
    // The frame-by-frame caller stops where its input does; the blocks also
    // drained the last two frames.
    ASSERT_GE(a.size(), b.size());
    ASSERT_LE(a.size() - b.size(), 3u);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
    if (ratio == 1.0) {
      for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], double(in[i])) << i;
    }
  }
}

// Restarted behind the frame last heard, the next output is the next frame
// itself, and the curve runs up from the frame before.
TEST(RateInterpolator, ARestartGoesOnFromTheFrameHeardBefore) {
  const std::vector<float> in = Tone(700, 4000, 2);
  RateInterpolator r(2);
  r.Restart(&in[2 * 999]);
  r.SetRatio(1.002);
  std::vector<float> out(2 * 100);
  size_t used = 0;
  const size_t made = r.Process(&in[2 * 1000], 2000, used, out.data(), 100);
  ASSERT_EQ(made, 100u);
  EXPECT_EQ(out[0], in[2 * 1000]);
  EXPECT_EQ(out[1], in[2 * 1000 + 1]);
  // A small step on from there, as the tone itself moves.
  EXPECT_NEAR(out[2], in[2 * 1001], 0.01);
}

}  // namespace
