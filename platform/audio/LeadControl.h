#pragma once
// Keeps a live stream's lead (the audio it holds ahead of the device) near
// where it settled at the start, however the sender's clock runs against the
// sound card's: from the smoothed lead it works out how much faster or slower
// (at most MaxTrim) the stream is to be played. A proportional part answers a
// change of lead, an integral part learns the clocks' steady difference, so
// the lead holds without a lasting offset.
//
// Threads: one caller (the stream's decoder thread); pure arithmetic on the
// times it is given, so tests drive it with a clock of their own. Nothing
// throws.

class LeadControl {
 public:
  static constexpr double MaxTrim = 0.002;
  // The lead of the first seconds is the decoder filling up; it is measured
  // for the target from then on.
  static constexpr double SettleSeconds = 1.5;
  static constexpr double TargetSeconds = 2.0;  // measured over this long

  // `now`: seconds since the stream began; `lead`: seconds held now. Returns
  // the rate to play at, input per output (1 + trim).
  double Update(double now, double lead);

  double Rate() const { return 1 + trim_; }
  double SmoothedLead() const { return smoothed_; }
  double Target() const { return target_; }
  bool Settled() const { return settled_; }
  // The clocks' steady difference as learnt so far: + when the sender is fast.
  double DriftPpm() const { return integral_ * Ki * 1e6; }

 private:
  static constexpr double Kp = 0.05;     // per second of lead off target
  static constexpr double Ki = 0.0025;   // per second of lead off target, per second
  static constexpr double Smooth = 1.0;  // seconds

  bool started_ = false;
  bool settled_ = false;
  double last_ = 0;
  double smoothed_ = 0;
  double targetSum_ = 0, targetTime_ = 0;
  double target_ = 0;
  double integral_ = 0;
  double trim_ = 0;
};
