#pragma once
// Checks on rendered audio: read a WAV or raw S16 capture, find its dominant
// frequency, measure how long it actually sounds.
//
// Pure functions on the caller's thread; the readers throw std::runtime_error
// for a file that cannot be read.
#include <cstdint>
#include <string>
#include <vector>

struct AudioClip {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, full scale +-1
  double Seconds() const { return channels && rate ? double(samples.size()) / channels / rate : 0; }
};

AudioClip ReadWavClip(const std::string& path);
// Headerless signed 16-bit little-endian samples (what an ALSA `file` PCM with
// format "raw" writes).
AudioClip ReadRawS16Clip(const std::string& path, int rate, int channels);
AudioClip ClipFromS16(const std::vector<int16_t>& interleaved, int rate, int channels);

// The channels averaged.
std::vector<float> MonoSamples(const AudioClip& clip);
// One channel (0 left, 1 right).
std::vector<float> ChannelSamples(const AudioClip& clip, int channel);

// Frequency with the most energy (FFT of up to 65536 samples from the
// loudest stretch, refined between bins), in Hz; 0 for silence.
double DominantFrequency(const std::vector<float>& mono, int rate);
// Amplitude of one frequency over the samples (Goertzel): a full-scale sine
// of that frequency gives about 1.
double ToneAmplitude(const std::vector<float>& mono, int rate, double frequency);

struct SoundSpan {
  double start = 0;     // seconds to the first 10 ms window above the threshold
  double end = 0;       // seconds to the end of the last such window
  double sounding = 0;  // seconds of windows above the threshold in all
  double Length() const { return end - start; }
};
// Windows of 10 ms whose RMS exceeds `threshold` (full scale 1) count as sound.
SoundSpan FindSound(const std::vector<float>& mono, int rate, double threshold = 0.02);

// Every stretch of sound in order: windows of `window` seconds whose RMS
// exceeds `threshold` count as sound, and stretches less than `bridge` seconds
// apart are one. Finer windows than FindSound's place onsets and ends to a
// few milliseconds.
std::vector<SoundSpan> FindSoundSpans(const std::vector<float>& mono, int rate,
                                      double threshold = 0.02, double window = 0.002,
                                      double bridge = 0.05);

// Clicks in a steady tone of `frequency`: places where the signal leaves the
// sine it was following (the residual of a two-sample sine predictor exceeds
// `threshold`); events closer than 10 ms are one click. A gap that starts or
// ends by a fade is no click; a jump is.
// [from, to) and a predictor lag other than one sample narrow it down.
int CountClicks(const std::vector<float>& mono, int rate, double frequency, double threshold = 0.05,
                size_t from = 0, size_t to = SIZE_MAX, size_t lag = 1);
// How whole a steady tone of a known frequency came through, from its first
// to its last sound: stretches of 5 ms well below its usual level are gaps,
// and places where the tone's own recurrence (each sample from two before it)
// fails by a good part of its amplitude are clicks (a cut, a jump of phase, a
// hard onset); a fade passes. Clicks closer than 10 ms count once; the first
// and last 20 ms (the tone's own onset and end) are not looked at.
struct ToneContinuity {
  double span = 0;         // seconds from the first to the last sound
  double toneSeconds = 0;  // of which the tone sounds
  int gaps = 0;
  double gapSeconds = 0;
  double longestGap = 0;
  int clicks = 0;
};
ToneContinuity JudgeTone(const std::vector<float>& mono, int rate, double frequency);
