/*
 * Turns audio into an AudioClip of interleaved floats and reduces it to mono or to one channel for
 * analysis. The analyses are an FFT-based dominant frequency, a Goertzel amplitude, windowed-RMS
 * stretches of sound, and a sine-predictor click count. JudgeTone combines FindSound, a gap scan
 * and CountClicks.
 */
#include "tests/support/ToneAnalysis.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <stdexcept>

AudioClip ReadWavClip(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + path);
  AudioClip clip;
  clip.rate = info.samplerate;
  clip.channels = info.channels;
  // The buffer is sized for the frames the header announces, then shrunk to the frames actually
  // read.
  clip.samples.resize(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_float(f, clip.samples.data(), info.frames);
  clip.samples.resize(size_t(got) * size_t(info.channels));
  sf_close(f);
  return clip;
}

AudioClip ClipFromS16(const std::vector<int16_t>& interleaved, int rate, int channels) {
  AudioClip clip;
  clip.rate = rate;
  clip.channels = channels;
  clip.samples.reserve(interleaved.size());
  // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under +1.
  for (int16_t s : interleaved) clip.samples.push_back(float(s) / 32768.0f);
  return clip;
}

AudioClip ReadRawS16Clip(const std::string& path, int rate, int channels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<int16_t> s16;
  uint8_t b[2];
  while (in.read(reinterpret_cast<char*>(b), 2)) s16.push_back(int16_t(b[0] | (b[1] << 8)));
  return ClipFromS16(s16, rate, channels);
}

std::vector<float> MonoSamples(const AudioClip& clip) {
  std::vector<float> out;
  if (clip.channels <= 0) return out;
  // Integer division drops a trailing incomplete frame.
  out.resize(clip.samples.size() / size_t(clip.channels));
  for (size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (int c = 0; c < clip.channels; ++c)
      sum += clip.samples[i * size_t(clip.channels) + size_t(c)];
    out[i] = sum / float(clip.channels);
  }
  return out;
}

std::vector<float> ChannelSamples(const AudioClip& clip, int channel) {
  std::vector<float> out;
  if (channel < 0 || channel >= clip.channels) return out;
  for (size_t i = size_t(channel); i < clip.samples.size(); i += size_t(clip.channels))
    out.push_back(clip.samples[i]);
  return out;
}

namespace {

// Runs an in-place iterative radix-2 transform, so the size must be a power of two. The first loop
// puts the entries in bit-reversed order, and the second combines halves with the twiddle factor
// exp(-2πik/len).
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * std::numbers::pi / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

}  // namespace

double DominantFrequency(const std::vector<float>& mono, int rate) {
  if (mono.size() < 64 || rate <= 0) return 0;
  size_t n = 1;
  while (n * 2 <= mono.size() && n < 65536) n *= 2;
  // The loudest stretch of n samples, so leading silence does not dilute it.
  size_t bestStart = 0;
  double best = -1;
  // This gives about seventeen start positions. With 44100 samples, n is 32768 and the step is
  // 11332/16 + 1 = 709.
  const size_t step = std::max<size_t>(1, (mono.size() - n) / 16 + 1);
  for (size_t s = 0; s + n <= mono.size(); s += step) {
    double e = 0;
    // Only every eighth sample enters this loudness estimate.
    for (size_t i = s; i < s + n; i += 8) e += double(mono[i]) * mono[i];
    if (e > best) best = e, bestStart = s;
  }
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    // The Hann window damps the leakage from the stretch's cut ends, so the peak's neighbours fall
    // off smoothly for the interpolation below.
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
    a[i] = mono[bestStart + i] * hann;
  }
  Fft(a);
  // The search skips bin 0 (DC) and stops below Nyquist.
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  if (std::abs(a[peak]) < 1e-9) return 0;
  double offset = 0;
  if (peak > 1 && peak + 1 < n / 2) {
    const double l = std::abs(a[peak - 1]), c = std::abs(a[peak]), r = std::abs(a[peak + 1]);
    const double d = l - 2 * c + r;
    // Fits a parabola through the three magnitudes and gives the offset in bins. With l=0.8, c=1,
    // r=0.4 it gives d=-0.8 and an offset of -0.25, towards the louder neighbour.
    if (d != 0) offset = 0.5 * (l - r) / d;
  }
  // Bin k is k*rate/n Hz, so bin 743 of 32768 at 44100 Hz is about 1000 Hz.
  return (double(peak) + offset) * rate / double(n);
}

double ToneAmplitude(const std::vector<float>& mono, int rate, double frequency) {
  if (mono.empty()) return 0;
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : mono) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Power is |X|² of that bin, and a full-scale sine gives |X| near N/2, hence 2|X|/N is about 1.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(mono.size());
}

SoundSpan FindSound(const std::vector<float>& mono, int rate, double threshold) {
  // One stretch from the first sounding window to the last.
  const auto spans = FindSoundSpans(mono, rate, threshold, 0.01, 1e300);
  return spans.empty() ? SoundSpan{} : spans.front();
}

std::vector<SoundSpan> FindSoundSpans(const std::vector<float>& mono, int rate, double threshold,
                                      double window, double bridge) {
  std::vector<SoundSpan> spans;
  // The tiny addend keeps a product that rounding left just below a whole number from truncating
  // one sample short. A window of 0.002 s at 44100 Hz gives 88 samples.
  const size_t win = size_t(std::max(1.0, window * rate + 1e-9));
  for (size_t s = 0; s + win <= mono.size(); s += win) {
    double e = 0;
    for (size_t i = s; i < s + win; ++i) e += double(mono[i]) * mono[i];
    if (std::sqrt(e / double(win)) <= threshold) continue;
    const double t0 = double(s) / rate, t1 = double(s + win) / rate;
    // A window at least `bridge` seconds after the last span's end starts a new span; otherwise it
    // extends that span. `sounding` adds only the loud windows, so it can be less than Length().
    if (spans.empty() || t0 - spans.back().end >= bridge) spans.push_back({t0, t0, 0});
    spans.back().end = t1;
    spans.back().sounding += t1 - t0;
  }
  return spans;
}

int CountClicks(const std::vector<float>& mono, int rate, double frequency, double threshold,
                size_t from, size_t to, size_t lag) {
  // For a sine, x[n] = 2cos(ωL)·x[n-L] - x[n-2L], so the residual stays near zero while the tone
  // continues undisturbed.
  const double c = 2 * std::cos(2 * 3.14159265358979323846 * frequency * double(lag) / rate);
  const size_t merge = size_t(rate / 100);
  int clicks = 0;
  size_t lastAt = 0;
  bool any = false;
  // Starting at 2*lag or later keeps n - 2*lag in range.
  for (size_t n = std::max(from, 2 * lag); n < std::min(to, mono.size()); ++n) {
    const double residual = mono[n] - c * mono[n - lag] + mono[n - 2 * lag];
    if (std::fabs(residual) <= threshold) continue;
    // Each loud sample moves lastAt on, so a run of loud samples with no pause over 10 ms (441
    // samples at 44100 Hz) stays one click.
    if (!any || n - lastAt > merge) ++clicks;
    any = true;
    lastAt = n;
  }
  return clicks;
}

ToneContinuity JudgeTone(const std::vector<float>& mono, int rate, double frequency) {
  ToneContinuity r;
  const SoundSpan sound = FindSound(mono, rate);
  if (sound.Length() <= 0) return r;
  const size_t from = size_t(sound.start * rate),
               to = std::min(mono.size(), size_t(sound.end * rate));
  r.span = double(to - from) / rate;
  // The windows are 5 ms long, 220 samples at 44100 Hz.
  const size_t window = size_t(rate / 200);
  std::vector<double> rms;
  for (size_t i = from; i + window <= to; i += window) {
    double sum = 0;
    for (size_t k = i; k < i + window; ++k) sum += double(mono[k]) * mono[k];
    rms.push_back(std::sqrt(sum / double(window)));
  }
  if (rms.empty()) return r;
  std::vector<double> sorted = rms;
  std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
  // The median window RMS serves as the tone's usual level, so a few gaps or clicks do not shift
  // it.
  const double level = sorted[sorted.size() / 2];
  double run = 0;
  const double step = double(window) / rate;
  // A fade at the very end is the tone ending, not a gap.
  for (size_t i = 0; i < rms.size(); ++i) {
    if (rms[i] < 0.3 * level) {
      run += step;
      continue;
    }
    // A quiet run counts as a gap only once loud windows follow it.
    if (run > 0) {
      ++r.gaps;
      r.gapSeconds += run;
      r.longestGap = std::max(r.longestGap, run);
      run = 0;
    }
  }
  r.toneSeconds = r.span - r.gapSeconds;
  // Over a lag of about an 8 kHz sample, so that a step smoothed by the
  // resampling still shows whole; the tone's own start and end are no clicks.
  const size_t lag = std::max<size_t>(1, size_t(std::lround(rate / 8000.0)));
  const size_t margin = size_t(rate / 50);
  // sqrt(2) times the RMS is a sine's peak, so the threshold is a quarter of the tone's amplitude.
  // The 20 ms margin (882 samples at 44100 Hz) trims both ends.
  r.clicks = CountClicks(mono, rate, frequency, 0.25 * level * std::sqrt(2.0), from + margin,
                         to > margin ? to - margin : 0, lag);
  return r;
}
