// A live stream on an imperfect network: bytes lost on the way become
// concealment of their length (the stream keeps its timing, with no click),
// and a stream that follows its lead holds it against a drifting sender.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <set>

#include "platform/audio/LeadControl.h"
#include "platform/audio/MixSource.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/unit/platform/audio/AudioTestSupport.h"
#include "tools/livesend/MpegAudio.h"

namespace {

using namespace std::chrono_literals;
constexpr double Tone = 1018;  // its period does not divide a frame: a lost frame leaves a trace

class LiveStreamLossTest : public AudioSinkTest {
 protected:
  void SetUp() override {
    AudioSinkTest::SetUp();
    const std::string path = dir_.file("tone.mp3");
    MakeToneMp3(path, int(Tone), 6.0);
    std::ifstream in(path, std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    frames_ = SplitMpegFrames(file_);
    ASSERT_GT(frames_.size(), 200u);
  }

  struct Rendered {
    std::vector<float> mono;
    LiveStream::Figures figures;
  };
  // Plays the file one frame per read, leaving out the frames in `lost` and
  // reporting their bytes when `report` is set.
  Rendered Play(const std::set<size_t>& lost, bool report) {
    EXPECT_TRUE(OpenOutput());
    size_t next = 0;
    LiveStream::Source source;
    source.feed = [&](uint8_t* buffer, std::size_t capacity) {
      LiveStream::Chunk c;
      while (next < frames_.size() && lost.count(next)) {
        if (report) c.lostBefore += frames_[next].info.length;
        ++next;
      }
      if (next == frames_.size()) return c;
      const auto& f = frames_[next++];
      c.bytes = std::min(capacity, f.info.length);
      std::memcpy(buffer, file_.data() + f.offset, c.bytes);
      return c;
    };
    auto stream = LiveStream::Create(std::move(source), lastError_);
    EXPECT_TRUE(stream);
    if (!stream) return {};
    stream->Play();
    EXPECT_TRUE(WaitStopped(*stream, 20s));
    Rendered r;
    r.figures = stream->CurrentFigures();
    stream.reset();
    CloseOutput();
    r.mono = MonoSamples(ClipFromS16(TakeMemorySinkAudio(), 44100, 2));
    return r;
  }

  std::vector<uint8_t> file_;
  std::vector<MpegFrame> frames_;
};

TEST_F(LiveStreamLossTest, LostFramesBecomeConcealmentOfTheirLengthWithoutAClick) {
  const Rendered clean = Play({}, true);
  ASSERT_GT(clean.mono.size(), 44100u * 5);
  // The tone's abrupt end is the one click of the clean stream.
  const int cleanClicks = CountClicks(clean.mono, 44100, Tone);
  EXPECT_LE(cleanClicks, 1);

  std::set<size_t> every25th, runs, scattered;
  for (size_t i = 20; i + 10 < frames_.size(); i += 25) every25th.insert(i);
  for (size_t i = 30; i + 10 < frames_.size(); i += 60)
    for (size_t k = 0; k < 4; ++k) runs.insert(i + k);
  std::mt19937 rng(3);
  for (size_t i = 10; i + 10 < frames_.size(); ++i)
    if (rng() % 50 == 0) scattered.insert(i);
  struct Case {
    const char* name;
    std::set<size_t> lost;
  } cases[] = {
      {"every 25th frame", every25th}, {"runs of four", runs}, {"2 % at random", scattered}};
  const double frameMs = 1152 * 1000.0 / 44100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered r = Play(c.lost, true);
    // The timing holds: as long as the clean stream, to a frame.
    EXPECT_NEAR(double(r.mono.size()), double(clean.mono.size()), 1152 + 1);
    EXPECT_NEAR(r.figures.concealedMs, frameMs * double(c.lost.size()), frameMs / 2);
    EXPECT_EQ(CountClicks(r.mono, 44100, Tone), cleanClicks);
    // Each loss leaves at most one short dip; the tone is there otherwise.
    const auto spans = FindSoundSpans(r.mono, 44100, 0.05, 0.002, 0.003);
    EXPECT_LE(spans.size(), c.lost.size() + 1);
    double sounding = 0;
    for (const auto& s : spans) sounding += s.Length();
    const double lostSeconds = frameMs * double(c.lost.size()) / 1000;
    EXPECT_GT(sounding, double(r.mono.size()) / 44100 - 2.5 * lostSeconds - 0.1);
  }
}

// What the stream did before it was told of losses: the lost audio is
// simply missing (the lead shrinks by each lost frame), and the frame behind
// each gap is built from a bit reservoir that does not belong to it.
TEST_F(LiveStreamLossTest, UnreportedLossesShortenTheStream) {
  const Rendered clean = Play({}, true);
  std::set<size_t> lost;
  for (size_t i = 20; i + 10 < frames_.size(); i += 25) lost.insert(i);
  const Rendered r = Play(lost, false);
  EXPECT_LT(double(r.mono.size()), double(clean.mono.size()) - 1152.0 * (lost.size() - 1));
  EXPECT_EQ(r.figures.concealedMs, 0);
}

// The lead control against a sender whose clock runs fast or slow: three
// hours of a lead measured with the jitter of datagrams and decoding, in
// steps of the decoder's pace.
TEST(LeadControl, HoldsTheLeadAgainstADriftingSenderForThreeHours) {
  for (const double ppm : {1000.0, -1000.0, 300.0, 0.0}) {
    SCOPED_TRACE(ppm);
    LeadControl control;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> jitter(-0.013, 0.013);
    const double dt = 0.026;
    double lead = 0.190, rate = 1.0, worst = 0, target = 0;
    for (double t = 0; t < 3 * 3600; t += dt) {
      lead += dt * (1 + ppm * 1e-6) - dt * rate;
      rate = control.Update(t, lead + jitter(rng));
      if (control.Settled()) {
        if (target == 0) target = control.Target();
        if (t > 60) worst = std::max(worst, std::fabs(lead - target));
      }
      ASSERT_GE(rate, 1 - LeadControl::MaxTrim - 1e-12);
      ASSERT_LE(rate, 1 + LeadControl::MaxTrim + 1e-12);
    }
    EXPECT_NEAR(target, 0.190, 0.015);
    EXPECT_LT(worst, 0.020);
    EXPECT_NEAR(control.DriftPpm(), ppm, 100);
  }
}

// A step of drift (the sender's clock changes) is taken up within the
// limits too, and a lead beyond what 0.2 % can mend is brought back at 0.2 %.
TEST(LeadControl, TakesUpAStepAndNeverExceedsTheTrim) {
  LeadControl control;
  const double dt = 0.02;
  double lead = 0.2, rate = 1.0, worstAfterStep = 0;
  for (double t = 0; t < 2400; t += dt) {
    const double ppm = t < 300 ? 0 : 1500;
    lead += dt * (1 + ppm * 1e-6) - dt * rate;
    if (t > 600 && t < 600 + dt) lead += 0.1;  // a stall upstream delivered late
    rate = control.Update(t, lead);
    if (t > 300 && t < 600) worstAfterStep = std::max(worstAfterStep, std::fabs(lead - 0.2));
  }
  EXPECT_LT(worstAfterStep, 0.020);
  EXPECT_NEAR(lead, 0.2, 0.02);
  // The late delivery was mended without the clocks' difference being
  // mislearnt from it.
  EXPECT_NEAR(control.DriftPpm(), 1500, 150);
}

// A ring of a lead-following stream at the device rate, holding `seconds`
// of the stereo tone, to be played at `rate`.
std::shared_ptr<PcmRing> LeadFollowingTone(int seconds, double rate) {
  auto ring = std::make_shared<PcmRing>(30.0);
  ring->SetFollowsLead(true);
  ring->SetRate(rate);
  std::vector<float> tone(size_t(44100) * size_t(seconds) * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] =
        float(0.5 * std::sin(2 * std::numbers::pi * Tone * double(i) / 44100));
  ring->Push({44100, 2}, tone.data(), tone.size() / 2);
  return ring;
}

// The device plays a stream that follows its lead at the ring's rate: at
// 1.002 it takes 0.2 % more input than it gives out, and the tone stays clean.
TEST(MixSourceRate, PlaysAtTheRingsRateWithoutAClick) {
  for (const double rate : {1.0, 1.002, 0.998}) {
    SCOPED_TRACE(rate);
    auto ring = LeadFollowingTone(20, rate);
    MixSource source(ring, 44100);
    std::vector<float> out, mix;
    double heldAt2s = 0;
    const int step = 441;
    for (int k = 0; k < 1000; ++k) {  // 10 s
      mix.assign(step * 2, 0.0f);
      ASSERT_EQ(source.MixInto(mix.data(), step), step);
      for (int i = 0; i < step; ++i) out.push_back(mix[2 * i]);
      if (k == 199) heldAt2s = ring->BufferedSeconds();
    }
    EXPECT_NEAR((heldAt2s - ring->BufferedSeconds()) / 8.0, rate, 0.0001);
    // Skip the resampler's start.
    const std::vector<float> steady(out.begin() + 4410, out.end());
    EXPECT_EQ(CountClicks(steady, 44100, Tone * rate), 0);
    EXPECT_GT(ToneAmplitude(steady, 44100, Tone * rate), 0.4);
  }
}

// A stream at the device rate plays unresampled until its ring asks for a
// trim; the resampler then takes over from the very next frame, so the tone
// goes on without a click, and from then on the rate holds.
TEST(MixSourceRate, ATrimAskedForMidStreamTakesOverWithoutAClick) {
  for (const double rate : {1.002, 0.998}) {
    SCOPED_TRACE(rate);
    auto ring = LeadFollowingTone(12, 1.0);
    MixSource source(ring, 44100);
    std::vector<float> out, mix;
    const int step = 441;
    double heldAt4s = 0;
    for (int k = 0; k < 800; ++k) {  // 8 s; the trim from 2 s on
      if (k == 200) ring->SetRate(rate);
      mix.assign(step * 2, 0.0f);
      ASSERT_EQ(source.MixInto(mix.data(), step), step);
      for (int i = 0; i < step; ++i) out.push_back(mix[2 * i]);
      if (k == 199) {
        // Untrimmed, the first two seconds took what they gave (and the
        // few frames a mixer stages ahead).
        EXPECT_NEAR(12.0 - ring->BufferedSeconds(), 2.0, 0.001);
      }
      if (k == 399) heldAt4s = ring->BufferedSeconds();
    }
    EXPECT_NEAR((heldAt4s - ring->BufferedSeconds()) / 4.0, rate, 0.0001);
    // Every frame from the start on, the takeover at 2 s among them; the
    // glide to the new rate shifts the tone by at most 0.2 %.
    EXPECT_EQ(
        CountClicks(std::vector<float>(out.begin(), out.begin() + 44100 * 2 + 4410), 44100, Tone),
        0);
    EXPECT_EQ(CountClicks(std::vector<float>(out.begin() + 44100 * 2 - 4410, out.end()), 44100,
                          Tone * rate),
              0);
    EXPECT_GT(ToneAmplitude(
                  std::vector<float>(out.begin() + 44100 * 2 - 441, out.begin() + 44100 * 2 + 441),
                  44100, Tone),
              0.4);
  }
}

}  // namespace

namespace {
// Speech keeps a short lead: the device takes from such a source just what it
// holds (its frames at the device rate), a packet's worth at a time. Trimmed
// to play faster, the source needs a little more input than that for each
// step; it must never come up short mid-step and patch the rest up.
TEST(MixSourceRate, ASourceTakenAsFarAsItGoesPlaysItsTrimWithoutAClick) {
  for (const double rate : {1.0, 1.0001, 1.002, 0.998}) {
    SCOPED_TRACE(rate);
    auto ring = std::make_shared<PcmRing>(5.0);
    ring->SetFollowsLead(true);
    ring->SetRate(rate);
    MixSource source(ring, 44100);
    std::vector<float> out, mix, packet(882);
    size_t made = 0;
    for (int k = 0; k < 500; ++k) {  // 10 s of 20 ms packets
      for (float& v : packet)
        v = float(0.5 * std::sin(2 * std::numbers::pi * Tone * double(made++) / 44100));
      ring->Push({44100, 1}, packet.data(), packet.size());
      const int step = int(source.FramesAhead());
      mix.assign(size_t(step) * 2, 0.0f);
      source.MixInto(mix.data(), step);
      for (int i = 0; i < step; ++i) out.push_back(mix[2 * i]);
    }
    EXPECT_NEAR(double(out.size()) / 44100, 10.0 / rate, 0.01);
    EXPECT_EQ(CountClicks(std::vector<float>(out.begin() + 4410, out.end()), 44100, Tone * rate),
              0);
  }
}
}  // namespace

namespace {
// A producer may push in pieces far smaller than what the device takes in a
// step (a pull thread that tops up every few milliseconds), or in a decoder's
// frames. Read in place, each piece is a block of its own: a step spanning a
// hundred of them is still played whole, played straight, trimmed or
// resampled from another rate (at a fixed ratio, or following its lead)
// alike, and the tone runs on without a click.
// (A resampled source used to come up a few frames short now and then, at
// the end of a step, and was patched with silence.)
TEST(MixSourceRate, AStepSpanningManyBlocksIsPlayedWhole) {
  struct Case {
    const char* name;
    int rate;
    bool followsLead;
    double trim;
  };
  for (const size_t pieceFrames : {16, 1152}) {
    for (const Case c :
         {Case{"straight", 44100, false, 1.0}, Case{"trimmed", 44100, true, 1.002},
          Case{"from 22050", 22050, false, 1.0}, Case{"from 48000", 48000, false, 1.0},
          Case{"from 8000", 8000, false, 1.0}, Case{"following from 48000", 48000, true, 1.002},
          Case{"following from 22050", 22050, true, 0.998}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceFrames));
      auto ring = std::make_shared<PcmRing>(30.0);
      ring->SetFollowsLead(c.followsLead);
      ring->SetRate(c.trim);
      std::vector<float> piece(pieceFrames);  // mono
      size_t made = 0;
      while (made < size_t(c.rate) * 3) {
        for (float& v : piece)
          v = float(0.5 * std::sin(2 * std::numbers::pi * Tone * double(made++) / c.rate));
        ring->Push({c.rate, 1}, piece.data(), piece.size());
      }
      MixSource source(ring, 44100);
      std::vector<float> out, mix;
      const int step = 4410;  // 100 ms
      for (int k = 0; k < 20; ++k) {
        mix.assign(size_t(step) * 2, 0.0f);
        ASSERT_EQ(source.MixInto(mix.data(), step), step) << "step " << k;
        for (int i = 0; i < step; ++i) out.push_back(mix[2 * i]);
      }
      const std::vector<float> steady(out.begin() + 4410, out.end());
      EXPECT_EQ(CountClicks(steady, 44100, Tone * c.trim), 0);
      EXPECT_GT(ToneAmplitude(steady, 44100, Tone * c.trim), 0.4);
    }
  }
}
}  // namespace
