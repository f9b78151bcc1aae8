// G.711 RTP speech from the real daemon through the system's sound output
// into a PulseAudio server of the test's own, its sink's monitor recorded:
// every call, each one opening the output afresh, is heard whole from its
// first word. Under Wine (ORDWYN_DAEMON_COMMAND naming tolvane.exe) the way
// goes through WASAPI and Wine's PulseAudio driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/PulseServer.h"

namespace {

// Each call: its first words (a 600 Hz tone of 200 ms), then 1.3 s of 1000 Hz.
constexpr double kCallSeconds = 1.5;
constexpr double kFirstWords = 0.2;
constexpr double kFirstHz = 600;
constexpr int kTone = 1000;

void WriteCall(const std::string& path) {
  const int rate = 8000;
  std::vector<float> samples(size_t(kCallSeconds * rate));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = double(i) / rate;
    samples[i] =
        float(0.5 * std::sin(2 * std::numbers::pi * (t < kFirstWords ? kFirstHz : kTone) * t));
  }
  WriteSamplesWav(path, samples, rate, 1);
}

// Seconds from `onset` until the second tone takes over from the first for
// good (20 ms on end, so that a click is no change), in steps of 2 ms
// (windows of 10 ms, placed by their middle).
double FirstToneSeconds(const std::vector<float>& mono, int rate, double onset) {
  const size_t window = size_t(rate / 100), step = size_t(rate / 500);
  const auto second = [&](size_t at) {
    const std::vector<float> piece(mono.begin() + long(at), mono.begin() + long(at + window));
    return ToneAmplitude(piece, rate, kTone) > ToneAmplitude(piece, rate, kFirstHz);
  };
  for (size_t at = size_t(onset * rate); at + 11 * step + window <= mono.size(); at += step) {
    bool held = true;
    for (size_t k = 0; k <= 10 && held; ++k) held = second(at + k * step);
    if (held) return (double(at) + double(window) / 2) / rate - onset;
  }
  return 0;
}

struct CallHeard {
  double onset = 0;       // seconds after the call's mark to its first sound
  double firstWords = 0;  // seconds of the first tone heard
  double sounding = 0;    // seconds of tone from its first to its last sound
  double firstGap = 0;    // longest gap within the first second
  double longestGap = 0;  // over the whole call
  int clicks = 0;
};

CallHeard Judge(const MonitorCapture& capture, size_t from) {
  CallHeard h;
  auto mono = MonoSamples(capture.Clip());
  mono.erase(mono.begin(), mono.begin() + long(std::min(from, mono.size())));
  const auto spans = FindSoundSpans(mono, MonitorCapture::kRate);
  if (spans.empty()) return h;
  h.onset = spans.front().start;
  const auto at = [&](double s) {
    return mono.begin() + long(std::min(mono.size(), size_t(s * MonitorCapture::kRate)));
  };
  h.firstWords = FirstToneSeconds(mono, MonitorCapture::kRate, h.onset);
  // The second tone alone is judged for gaps and clicks; a change of pitch is no click.
  const std::vector<float> call(at(spans.front().start + h.firstWords), at(spans.back().end));
  const ToneContinuity whole = JudgeTone(call, MonitorCapture::kRate, kTone);
  h.sounding = h.firstWords + whole.toneSeconds;
  h.longestGap = whole.longestGap;
  h.clicks = whole.clicks;
  const std::vector<float> first(at(spans.front().start), at(spans.front().start + 1.0));
  h.firstGap = JudgeTone(first, MonitorCapture::kRate, kTone).longestGap;
  return h;
}

}  // namespace

// A call starts on a closed output, with a short lead. The first words
// are the part at risk: an output reopened deeper at the start (it seemed to
// run dry) loses what it held, and a deep queue filled with silence beyond
// what the speech holds leaves a hole just after the first words. Three
// calls, each after the output has been released: the first opens the
// output at its initial depth, the others at whatever depth it reached.
// The daemon with every live receiver on, playing into a server of the
// test's own whose sink's monitor is recorded.
class PulseSpeechRig : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse.Start();
    capture.emplace(pulse);
    ASSERT_TRUE(capture->WaitForData(10s));
    daemon = MakePulseDaemon(pulse, dir.path(), server.Port(), ports, 12000);
    daemon->Start();
    ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(ports.rtp); }, 60s)) << daemon->LogText();
    WriteCall(dir.file("speech.wav"));
  }

  // Sends the call and waits until it has sounded and ended.
  CallHeard Call(int call) {
    const size_t from = capture->Frames();
    MuLawSendOptions options;
    options.firstSequence = uint16_t(1 + 1000 * call);
    SendMuLawWav(dir.file("speech.wav"), {"127.0.0.1", ports.rtp}, options);
    EXPECT_TRUE(capture->WaitSoundThenQuiet(from, 20s, 1.0)) << daemon->LogText();
    return Judge(*capture, from);
  }

  static std::string Figures(const CallHeard& h) {
    return "onset " + std::to_string(h.onset) + " s, sounding " + std::to_string(h.sounding) +
           " s, longest gap " + std::to_string(h.longestGap) + " s, first words " +
           std::to_string(h.firstWords) + " s, in the first second " + std::to_string(h.firstGap) +
           " s, clicks " + std::to_string(h.clicks);
  }

  TempDir dir;
  PulseServer pulse{dir.file("pulse")};
  std::optional<MonitorCapture> capture;
  FakeServer server;
  const LivePorts ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  std::unique_ptr<Daemon> daemon;
};

TEST_F(PulseSpeechRig, EveryCallIsHeardWholeFromItsFirstWord) {
  const auto released = [&] { return pulse.SinkInputs().empty(); };
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    // The output closes about five seconds after the last sound.
    ASSERT_TRUE(WaitUntil(released, 30s)) << daemon->LogText();
    const CallHeard h = Call(call);
    const std::string figures = Figures(h);
    std::printf("call %d: %s\n", call + 1, figures.c_str());
    EXPECT_LE(h.firstGap, 0.05) << "a gap in the first words; " << figures;
    // Cut short by a loss; a short gap within them (under 50 ms) lengthens them.
    EXPECT_GE(h.firstWords, kFirstWords - 0.012) << "the first words cut; " << figures;
    EXPECT_LE(h.firstWords, kFirstWords + 0.05) << figures;
    EXPECT_NEAR(h.sounding, kCallSeconds, 0.15) << figures;
    EXPECT_LE(h.longestGap, 0.05) << figures;
  }
  EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));
}

// A call that starts while the output is still open after a live burst has
// played out: the sound server has stopped playing and says nothing is
// pending, yet it holds the call's first part and has not started it. Taken
// for an output about to run dry, it was padded with silence right behind
// the first 30 ms: a hole in the first words in every such call.
TEST_F(PulseSpeechRig, ACallOnAnOutputStillOpenIsWholeFromItsFirstWord) {
  MakeToneMp3(dir.file("burst.mp3"), 300, 1.0);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    const size_t from = capture->Frames();
    Mp3SendOptions numbering;
    numbering.firstSequence = uint16_t(20000 + 1000 * call);
    SendMp3File(dir.file("burst.mp3"), {"127.0.0.1", ports.realtime}, numbering);
    ASSERT_TRUE(capture->WaitSoundThenQuiet(from, 20s, 1.0)) << daemon->LogText();
    ASSERT_FALSE(pulse.SinkInputs().empty()) << "the output was released before the call";
    const CallHeard h = Call(call);
    const std::string figures = Figures(h);
    std::printf("call %d: %s\n", call + 1, figures.c_str());
    EXPECT_LE(h.firstGap, 0.010) << "a gap in the first words; " << figures;
    // A hole within them lengthens them by as much.
    EXPECT_LE(h.firstWords, kFirstWords + 0.012) << figures;
    EXPECT_NEAR(h.sounding, kCallSeconds, 0.15) << figures;
  }
  EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));
}
