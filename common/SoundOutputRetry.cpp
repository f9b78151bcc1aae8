/*
 * Retries a failed initialisation: Initialised records the outcome and next due time; Pass calls
 * init again when due and pending.
 */
#include "common/SoundOutputRetry.h"

SoundOutputRetry::SoundOutputRetry(std::function<bool()> init, std::chrono::milliseconds every)
    : init_(std::move(init)), every_(every) {}

void SoundOutputRetry::Initialised(bool ok, Clock::time_point now) {
  pending_ = !ok;
  due_ = now + every_;
}

void SoundOutputRetry::Pass(Clock::time_point now) {
  if (!pending_ || now < due_) return;
  Initialised(init_(), now);
}
