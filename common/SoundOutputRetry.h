#pragma once
// Keeps the client from staying deaf when the audio output could not be
// initialised: while the last initialisation failed, it is tried again every
// few seconds. The first failure's lines are the initialisation's own; the
// retries say nothing (the engine reports the device coming back).
//
// Threads: the service thread only. Never throws except what `init` throws.
#include <chrono>
#include <functional>

class SoundOutputRetry {
 public:
  using Clock = std::chrono::steady_clock;
  // init: a quiet initialisation, true when the output is open.
  explicit SoundOutputRetry(std::function<bool()> init,
                            std::chrono::milliseconds every = std::chrono::seconds(3));
  // The result of an initialisation the caller ran itself.
  void Initialised(bool ok, Clock::time_point now = Clock::now());
  // Once per pass of the main loop: retries when one is due.
  void Pass(Clock::time_point now = Clock::now());
  bool Pending() const { return pending_; }

 private:
  std::function<bool()> init_;
  std::chrono::milliseconds every_;
  bool pending_ = false;
  Clock::time_point due_{};
};
