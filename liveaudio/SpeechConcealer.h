#pragma once
// Loss concealment for 8 kHz telephone speech, after the classic G.711 one:
// a missing stretch is filled by repeating the last pitch period of what was
// heard, at full level for 10 ms and then fading to silence at 60 ms, and the
// first few milliseconds of real audio after it are cross-faded with the
// continued repetition, so that neither a hole nor a click is heard.
//
// Samples are linear, 16-bit scale, one at a time, in playing order. Not
// thread-safe: its owner calls it under its own lock. Nothing throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class SpeechConcealer {
 public:
  static constexpr int Rate = 8000;
  static constexpr int FullLevelSamples = Rate / 100;  // 10 ms
  static constexpr int SilentAfterSamples = Rate * 60 / 1000;
  static constexpr int CrossFadeSamples = Rate * 5 / 1000;

  // A sample that was heard (or a sender's silence, as 0); returns what to
  // play, which differs only in the cross-fade after a concealment.
  int Heard(int sample);
  // The next sample of a concealment.
  int Conceal();
  // True while concealing and the fade has reached silence.
  bool Faded() const { return concealing_ && concealed_ >= SilentAfterSamples; }
  bool Concealing() const { return concealing_; }
  // A new stream: nothing heard before counts.
  void Reset();

  // The pitch period of the recent history, in samples (40 to 120: 66 to
  // 200 Hz, and multiples of shorter periods); exposed for tests.
  int PitchPeriod() const;

 private:
  static constexpr int HistoryLength = 390;  // 48.75 ms: the pitch search's window
  int Repeated();  // the next sample of the repeated period, before the fade
  void Remember(int sample);
  int History(int back) const;  // back = 1: the latest sample

  std::array<int, HistoryLength> history_{};
  int historyPos_ = 0;
  bool concealing_ = false;
  int concealed_ = 0;  // samples concealed so far in this concealment
  std::vector<int> period_;
  size_t periodPos_ = 0;
  int fadeLeft_ = 0;  // samples of cross-fade still to do after a concealment
};
