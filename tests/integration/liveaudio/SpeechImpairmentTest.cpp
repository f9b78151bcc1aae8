// G.711 speech through the real daemon from a sender that damages the stream
// itself (lost packets, packets sent after their successor, packets sent
// twice), its rendering judged as a tone whose period does not divide a
// packet, so that a lost or swapped packet leaves a trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/integration/liveaudio/SpeechDaemon.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;

namespace {

constexpr int ToneHz = 1018;
constexpr double ToneSeconds = 8.0;
// On a shared machine the sender or the daemon may be held off the CPU for
// longer than the 62 ms lead once in a run: that starves the call and leaves
// one short gap with a click at each end, which no network fault caused.
constexpr int StallClicks = 2;
constexpr double StallGapSeconds = 0.04;

struct SpeechCase {
  const char* name;
  std::vector<std::string> impairment;  // tolvanesend's options
  int maxClicks = 0;
  double maxGapSeconds = 0;  // all gaps together
  bool lossExpected = false;
};

class SpeechImpairment : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(SpeechImpairment, TheToneComesThroughWholeAndInTime) {
  const SpeechCase& sc = GetParam();
  TempDir dir;
  const uint16_t rtp = FreeUdpPort();
  const auto daemon = StartSpeechDaemon(dir, rtp);
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(rtp); }, 10s));
  MakeToneWav(dir.file("tone.wav"), ToneHz, ToneSeconds);

  std::vector<std::string> argv = {TOLVANESEND_BIN, "mulaw", dir.file("tone.wav"),
                                   "127.0.0.1:" + std::to_string(rtp)};
  argv.insert(argv.end(), sc.impairment.begin(), sc.impairment.end());
  const auto sent = RunProcess(argv, {}, 60s);
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_TRUE(daemon->WaitForLog("RTP call ended: ", 10s));
  EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));

  const AudioClip clip = ReadWavClip(dir.file("render/device0.wav"));
  const ToneContinuity t = JudgeTone(MonoSamples(clip), clip.rate, ToneHz);
  // Repeats add nothing and losses take nothing away: the tone keeps its length.
  EXPECT_NEAR(t.span, ToneSeconds, 0.1);
  EXPECT_LE(t.clicks, sc.maxClicks + StallClicks);
  EXPECT_LE(t.gapSeconds, sc.maxGapSeconds + StallGapSeconds);
  EXPECT_NEAR(DominantFrequency(MonoSamples(clip), clip.rate), ToneHz, 10);

  const std::string log = daemon->LogText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(RTP call ended: (\d+) packets, (\d+) lost, (\d+) reordered, (\d+) ms concealed, drift [+-]\d+ ppm)")))
      << log;
  const int packets = std::stoi(m[1]), lost = std::stoi(m[2]), concealed = std::stoi(m[4]);
  const int sentPackets = int(ToneSeconds * 50);
  EXPECT_EQ(packets + lost, sentPackets);
  // Each lost packet is concealed, a run of them up to the fade's 60 ms (the
  // silence after it is not counted); the start of a packet that came just
  // too late may be concealed too.
  EXPECT_GE(concealed, 10 * lost);
  EXPECT_LE(concealed, 20 * lost + 200);
  if (sc.lossExpected)
    EXPECT_GT(lost, 0);
  else
    EXPECT_EQ(lost, 0);
}

// A link or a receiver that stalls while the output plays on: half a second
// of speech comes all at once, after its time, and the call starts again from
// it. It catches up within seconds (a few pitch periods left out) instead of
// keeping the stall's delay to its end.
TEST(SpeechStall, SpeechHeldBackHalfASecondCatchesUp) {
  TempDir dir;
  const uint16_t rtp = FreeUdpPort();
  const auto daemon = StartSpeechDaemon(dir, rtp);
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(rtp); }, 10s));
  MakeToneWav(dir.file("tone.wav"), ToneHz, ToneSeconds);
  const auto sent = RunProcess({TOLVANESEND_BIN, "mulaw", dir.file("tone.wav"),
                                "127.0.0.1:" + std::to_string(rtp), "--hold", "3:0.5"},
                               {}, 60s);
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_TRUE(daemon->WaitForLog("RTP call ended: ", 10s));
  EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));

  const AudioClip clip = ReadWavClip(dir.file("render/device0.wav"));
  const ToneContinuity t = JudgeTone(MonoSamples(clip), clip.rate, ToneHz);
  // Kept, the stall would end the tone 0.5 s late; caught up, it ends about
  // on time, having left out no more than the stall added.
  EXPECT_LT(t.span, ToneSeconds + 0.25);
  EXPECT_GT(t.span, ToneSeconds - 0.1);
  EXPECT_NEAR(DominantFrequency(MonoSamples(clip), clip.rate), ToneHz, 10);
}

INSTANTIATE_TEST_SUITE_P(Speech, SpeechImpairment,
                         ::testing::Values(SpeechCase{"clean", {}, 0, 0.0},
                                           SpeechCase{"lossSwapsAndRepeats",
                                                      {"--loss", "0.05", "--reorder", "0.05",
                                                       "--repeat", "0.03", "--seed", "5"},
                                                      2,
                                                      0.05,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
