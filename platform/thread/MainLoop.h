#pragma once
// The main thread's event loop: timers, and "run this on the main thread and
// wait" for handlers that must run there one at a time.
//
// Threads: Run on the main thread only. Everything else from any thread.
// Timer and queued functions run on the main thread; a std::exception
// escaping one is swallowed so that the loop goes on. A due timer runs before queued
// functions, so no amount of queued work holds a timer back.
#include <chrono>
#include <functional>
#include <memory>

class MainLoop {
 public:
  static MainLoop& Instance();

  // Runs until Quit; marks the calling thread as the main thread.
  void Run();
  void Quit();
  bool Running() const;
  bool IsMainThread() const;

  // A timer that calls fn every interval while enabled.
  int AddTimer(std::chrono::milliseconds interval, std::function<void()> fn, bool enabled);
  void SetTimerEnabled(int id, bool enabled);
  void RemoveTimer(int id);

  // Runs fn on the main thread and waits for it. On the main thread fn runs at
  // once. Returns false, without running fn, when the loop is not running or
  // quits before fn was run.
  bool Synchronize(const std::function<void()>& fn);
  // Runs fn on the main thread later. A function still queued when the loop
  // quits is destroyed unrun (outside the loop's lock).
  void Queue(std::function<void()> fn);

 private:
  MainLoop();
  ~MainLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
