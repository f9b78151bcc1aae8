#pragma once
// Holds the machine's suspend until the service has dropped the server
// connection: logind's announcement (PowerEvents, on its bus thread) becomes
// a request for the service thread, and the bus thread waits for its answer.
//
// Threads: create and destroy on the service thread. The post function runs
// on the power-event bus thread, which then waits for the answer (up to
// SuspendAnswerWait) and holds the machine at least SuspendMinimumHold after
// the announcement. SuspendAnswer::Give from any thread. Nothing here throws:
// without a system bus one line goes to the log and the daemon runs on.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class PowerEvents;

// The answer a suspend announcement waits for: given once the machine may
// sleep. One that goes unanswered (the request dropped with its queue) releases
// the waiter as it goes, as nobody is left to drop the connection.
class SuspendAnswer {
 public:
  struct State;
  explicit SuspendAnswer(std::shared_ptr<State> state);
  SuspendAnswer(SuspendAnswer&&) noexcept = default;
  SuspendAnswer& operator=(SuspendAnswer&&) noexcept;
  SuspendAnswer(const SuspendAnswer&) = delete;
  SuspendAnswer& operator=(const SuspendAnswer&) = delete;
  ~SuspendAnswer();

  void Give();

 private:
  std::shared_ptr<State> state_;
};

class SuspendWatch {
 public:
  // logind waits up to InhibitDelayMaxSec (5 s by default) for our answer.
  static constexpr std::chrono::milliseconds SuspendAnswerWait{3000};
  // Our close of the connection still has to reach the server before the
  // network sleeps with the machine; the server's side sees it within this.
  static constexpr std::chrono::milliseconds SuspendMinimumHold{400};

  // Subscribes to the power events; postSuspend hands each suspend
  // announcement, with the answer it waits for, to the service thread.
  explicit SuspendWatch(std::function<void(SuspendAnswer)> postSuspend);
  // Ends the subscription; a suspend still waiting is released at once.
  ~SuspendWatch();
  SuspendWatch(const SuspendWatch&) = delete;
  SuspendWatch& operator=(const SuspendWatch&) = delete;

 private:
  void OnSleep(bool suspending);

  std::function<void(SuspendAnswer)> postSuspend_;
  std::mutex mutex_;
  // The announcement the bus thread holds the machine for, and whether the
  // watch is going (then none is held any more).
  std::shared_ptr<SuspendAnswer::State> waiting_;
  bool closing_ = false;
  std::unique_ptr<PowerEvents> power_;
};
