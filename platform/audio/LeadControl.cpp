#include "platform/audio/LeadControl.h"

#include <algorithm>
#include <cmath>

double LeadControl::Update(double now, double lead) {
  if (!started_) {
    started_ = true;
    last_ = now;
    smoothed_ = lead;
    return Rate();
  }
  const double dt = std::clamp(now - last_, 0.0, 1.0);
  last_ = now;
  if (dt <= 0) return Rate();
  smoothed_ += (lead - smoothed_) * (1 - std::exp(-dt / Smooth));
  if (!settled_) {
    if (now >= SettleSeconds) {
      targetSum_ += lead * dt;
      targetTime_ += dt;
    }
    if (targetTime_ >= TargetSeconds) {
      settled_ = true;
      target_ = targetSum_ / targetTime_;
    }
    return Rate();
  }
  const double error = smoothed_ - target_;
  // The integral learns the clocks' difference only: a lead far off target
  // (a sender that paused, a stall upstream) is the proportional part's to
  // mend, at full trim, and must not wind the integral up meanwhile. Nor
  // does it ever ask for more than the trim can give.
  if (std::fabs(error) < MaxTrim / Kp)
    integral_ = std::clamp(integral_ + error * dt, -MaxTrim / Ki, MaxTrim / Ki);
  trim_ = std::clamp(Kp * error + Ki * integral_, -MaxTrim, MaxTrim);
  return Rate();
}
