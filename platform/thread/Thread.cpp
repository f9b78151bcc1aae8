/*
 * Runs a named, prioritised body on its own std::thread. Start launches Run at most once; Run
 * records the thread id, calls Execute, keeps the text of any escaping exception in fatal_, calls
 * OnTerminate, then sets finished_ and wakes waiters. Terminate sets terminated_, wakes every wait
 * on wake_ and calls TerminateRequested. The destructor terminates, then joins.
 */
#include "platform/thread/Thread.h"

#include <exception>

Thread::Thread(std::string name, ThreadPriority priority)
    : name_(std::move(name)), priority_(priority) {}

Thread::~Thread() {
  Terminate();
  WaitFor();
}

void Thread::Start() {
  bool expected = false;
  // Only the first call creates the thread; any later one, even after the body has ended, does
  // nothing.
  if (!started_.compare_exchange_strong(expected, true)) return;
  thread_ = std::thread([this] { Run(); });
}

void Thread::Run() {
  threadId_ = CurrentThreadId();
  SetCurrentThreadName(name_);
  SetCurrentThreadPriority(priority_);
  try {
    Execute();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(fatalMutex_);
    fatal_ = e.what();
  } catch (...) {
    // Something that is no std::exception (a foreign library's throw) still
    // ends only this thread, and its owner can see that it did.
    std::lock_guard<std::mutex> g(fatalMutex_);
    fatal_ = "unknown error";
  }
  try {
    if (OnTerminate) OnTerminate();
  } catch (const std::exception& e) {
    // The body's own failure, if any, is the one the owner asks about.
    std::lock_guard<std::mutex> g(fatalMutex_);
    if (fatal_.empty()) fatal_ = e.what();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under mutex_ so a WaitFinished checking its predicate cannot miss the notify below.
    finished_ = true;
  }
  wake_.notify_all();
}

void Thread::Terminate() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
  TerminateRequested();
}

void Thread::WaitFor() {
  std::lock_guard<std::mutex> g(joinMutex_);
  // A join from the thread itself is skipped, since std::thread::join throws there; joinMutex_
  // keeps two callers from joining at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Thread::WaitTerminated(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, ms, [this] { return terminated_.load() || woken_; });
  // Clearing woken_ makes each Wake end one wait: after a Wake, one call returns false at once and
  // the next waits its full time.
  woken_ = false;
  return terminated_;
}

void Thread::Wake() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Thread::WaitTerminated() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return terminated_.load(); });
}

bool Thread::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once Run has set finished_, which happens only after OnTerminate has returned.
  return wake_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

std::string Thread::FatalMessage() const {
  std::lock_guard<std::mutex> g(fatalMutex_);
  return fatal_;
}
