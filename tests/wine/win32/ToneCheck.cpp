// The sounds of the Wine service tests: writes a test tone as a WAV file, and
// judges what the system output captured (raw S16 stereo, what an ALSA
// `file` device behind Wine's sound driver writes): one tone at its pitch,
// sounding about as long as it was sent.
//
//   tonecheck write FILE.wav HZ SECONDS RATE     a mono tone at half scale
//   tonecheck judge CAPTURE.raw RATE HZ SECONDS  prints what it heard
//
// Exit 0 when written or when the capture holds that tone, 1 with a line on
// standard error when it does not, 2 for a usage error or an unreadable file.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ToneAnalysis.h"

namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double Number(const char* text, const char* what) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end || !(value > 0))
    throw UsageError(std::string("bad ") + what + ": " + text);
  return value;
}

std::string Text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

void WriteTone(const std::string& path, double frequency, double seconds, int rate) {
  const auto frames = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i)
    samples[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + path);
  const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(frames));
  sf_close(file);
  if (written != sf_count_t(frames)) throw std::runtime_error("cannot write " + path);
}

// Pitch within a few hertz (the rate conversions on the way are exact; a
// clock drift correction moves it by a fraction of a hertz), sounding for the
// tone's length give or take a quarter, all of it within half as long again
// (a busy machine may leave a gap or two, the start of a live stream may be
// cut): a tone chopped up or stretched out fails.
int Judge(const std::string& path, int rate, double frequency, double seconds) {
  const AudioClip clip = ReadRawS16Clip(path, rate, 2);
  const std::vector<float> mono = MonoSamples(clip);
  const SoundSpan span = FindSound(mono, rate);
  const double pitch = DominantFrequency(mono, rate);
  const ToneContinuity tone = JudgeTone(mono, rate, frequency);
  const auto from = std::min(mono.size(), size_t(span.start * rate));
  const auto to = std::clamp(size_t(span.end * rate), from, mono.size());
  const double level = ToneAmplitude(
      std::vector<float>(mono.begin() + std::ptrdiff_t(from), mono.begin() + std::ptrdiff_t(to)),
      rate, frequency);
  std::printf(
      "heard %.1f Hz, sounding %.2f s from %.2f s to %.2f s of %.2f s captured, level %.2f, "
      "%d gaps (%.3f s), %d clicks\n",
      pitch, span.sounding, span.start, span.end, clip.Seconds(), level, tone.gaps, tone.gapSeconds,
      tone.clicks);
  std::string wrong;
  if (span.sounding <= 0)
    wrong = "no sound";
  else if (std::abs(pitch - frequency) > 5)
    wrong = "the pitch is not " + Text(frequency) + " Hz";
  else if (std::abs(span.sounding - seconds) > seconds / 4)
    wrong = "it does not sound for about " + Text(seconds) + " s";
  else if (span.Length() > seconds * 1.5)
    wrong = "sound spreads over " + Text(span.Length()) + " s";
  if (wrong.empty()) return 0;
  std::fprintf(stderr, "tonecheck: %s: %s\n", path.c_str(), wrong.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "write") {
      WriteTone(args[1], Number(argv[3], "frequency"), Number(argv[4], "length"),
                int(Number(argv[5], "rate")));
      return 0;
    }
    if (args.size() == 5 && args[0] == "judge")
      return Judge(args[1], int(Number(argv[3], "rate")), Number(argv[4], "frequency"),
                   Number(argv[5], "length"));
    throw UsageError(
        "usage: tonecheck write FILE.wav HZ SECONDS RATE | judge CAPTURE.raw RATE HZ SECONDS");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tonecheck: %s\n", e.what());
    return 2;
  }
}
