/*
 * Turns each suspend announcement on the power-event bus thread into a SuspendAnswer posted to the
 * service, then blocks that thread in State::Hold. A SuspendAnswer shares one State and marks it
 * answered when given, overwritten or destroyed, so a dropped request still frees the waiter.
 * SuspendWatch keeps the held State under its mutex so that its destructor can release it at once.
 */
#include "service/SuspendWatch.h"

#include <condition_variable>
#include <string>

#include "common/ServiceLog.h"
#include "platform/service/PowerEvents.h"

struct SuspendAnswer::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool released = false;  // the hold ends too: the watch is going

  void Answer() { Mark(answered); }
  void Release() { Mark(released); }
  void Mark(bool& flag) {
    {
      std::lock_guard<std::mutex> g(mutex);
      flag = true;
    }
    changed.notify_all();
  }
  // Until answered or `deadline`; then, up to `holdEnd`, until released.
  void Hold(std::chrono::steady_clock::time_point deadline,
            std::chrono::steady_clock::time_point holdEnd) {
    std::unique_lock<std::mutex> lock(mutex);
    // First wait ends on answer, release or deadline; the second on release or holdEnd. Answered
    // at 100 ms, the hold lasts until 400 ms; unanswered, it ends at 3000 ms, holdEnd being past.
    changed.wait_until(lock, deadline, [this] { return answered || released; });
    changed.wait_until(lock, holdEnd, [this] { return released; });
  }
};

SuspendAnswer::SuspendAnswer(std::shared_ptr<State> state) : state_(std::move(state)) {}

SuspendAnswer& SuspendAnswer::operator=(SuspendAnswer&& other) noexcept {
  if (this != &other) {
    // Gives the answer this object held first, so its waiter is not left until the deadline.
    Give();
    state_ = std::move(other.state_);
  }
  return *this;
}

SuspendAnswer::~SuspendAnswer() {
  Give();
}

void SuspendAnswer::Give() {
  if (!state_) return;
  state_->Answer();
  state_.reset();
}

SuspendWatch::SuspendWatch(std::function<void(SuspendAnswer)> postSuspend)
    : postSuspend_(std::move(postSuspend)) {
  try {
    power_ = std::make_unique<PowerEvents>(PowerEvents::Options{
        "Ordwyn Client", "Drops the server connection before the machine sleeps",
        [this](bool suspending) { OnSleep(suspending); },
        [](const std::string& text) { LogLine("Power events: " + text); }});
  } catch (const PowerEventsUnavailableError& e) {
    LogLine(std::string("Power events unavailable, "
                        "a suspend will not drop the server connection: ") +
            e.what());
  }
}

SuspendWatch::~SuspendWatch() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closing_ = true;
    if (waiting_) waiting_->Release();
  }
  // Joins the bus thread, which holds the machine no longer.
  power_.reset();
}

void SuspendWatch::OnSleep(bool suspending) {
  // After a resume the monitor connects again as after any lost connection.
  if (!suspending) return;
  const auto announced = std::chrono::steady_clock::now();
  auto state = std::make_shared<SuspendAnswer::State>();
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Checked under mutex_: the destructor either finds waiting_ set and releases it, or no
    // request is posted at all.
    if (closing_) return;
    waiting_ = state;
  }
  postSuspend_(SuspendAnswer(state));
  state->Hold(announced + SuspendAnswerWait, announced + SuspendMinimumHold);
  std::lock_guard<std::mutex> g(mutex_);
  waiting_.reset();
}
