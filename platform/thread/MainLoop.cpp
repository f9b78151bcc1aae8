#include "platform/thread/MainLoop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

struct Timer {
  std::chrono::milliseconds interval;
  std::function<void()> fn;
  bool enabled;
  Clock::time_point due;
};

struct Task {
  std::function<void()> fn;
  // Set for Synchronize: the caller waits on it.
  std::shared_ptr<std::pair<std::mutex, std::condition_variable>> sync;
  std::shared_ptr<int> state;  // 0 pending, 1 done, 2 cancelled
};
}  // namespace

struct MainLoop::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  bool quit = false;
  std::thread::id mainThread;
  std::map<int, Timer> timers;
  int nextTimer = 1;
  std::deque<Task> tasks;

  void finish(Task& t, int state) {
    if (!t.sync) return;
    std::lock_guard<std::mutex> g(t.sync->first);
    *t.state = state;
    t.sync->second.notify_all();
  }
};

MainLoop& MainLoop::Instance() {
  static MainLoop loop;
  return loop;
}

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {}

MainLoop::~MainLoop() = default;

void MainLoop::Run() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->mainThread = std::this_thread::get_id();
  impl_->running = true;
  impl_->quit = false;
  while (!impl_->quit) {
    // Due timers first: queued work, however much of it, must not hold back
    // a timer.
    auto now = Clock::now();
    auto next = now + std::chrono::hours(1);
    int dueId = 0;
    for (auto& [id, timer] : impl_->timers) {
      if (!timer.enabled) continue;
      if (timer.due <= now) {
        dueId = id;
        break;
      }
      if (timer.due < next) next = timer.due;
    }
    if (dueId) {
      Timer& timer = impl_->timers[dueId];
      timer.due = now + timer.interval;
      auto fn = timer.fn;
      lock.unlock();
      try {
        fn();
      } catch (const std::exception&) {
        // The timer's failure is its own: the loop and the other timers go on.
      }
      lock.lock();
      continue;
    }
    if (!impl_->tasks.empty()) {
      Task t = std::move(impl_->tasks.front());
      impl_->tasks.pop_front();
      lock.unlock();
      try {
        t.fn();
      } catch (const std::exception&) {
        // The work's failure is its own; its caller is released all the same.
      }
      impl_->finish(t, 1);
      // Whatever the task holds goes before the lock is taken again.
      t = Task{};
      lock.lock();
      continue;
    }
    impl_->wake.wait_until(lock, next);
  }
  impl_->running = false;
  // Whoever still waits for the main thread is told it will not run.
  for (auto& t : impl_->tasks) impl_->finish(t, 2);
  std::deque<Task> discarded;
  discarded.swap(impl_->tasks);
  lock.unlock();  // what the tasks hold goes without the loop's lock
}

void MainLoop::Quit() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->quit = true;
  impl_->wake.notify_all();
}

bool MainLoop::Running() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->running && !impl_->quit;
}

bool MainLoop::IsMainThread() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->running && impl_->mainThread == std::this_thread::get_id();
}

int MainLoop::AddTimer(std::chrono::milliseconds interval, std::function<void()> fn, bool enabled) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  int id = impl_->nextTimer++;
  impl_->timers[id] = Timer{interval, std::move(fn), enabled, Clock::now() + interval};
  impl_->wake.notify_all();
  return id;
}

void MainLoop::SetTimerEnabled(int id, bool enabled) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  if (enabled && !it->second.enabled) it->second.due = Clock::now() + it->second.interval;
  it->second.enabled = enabled;
  impl_->wake.notify_all();
}

void MainLoop::RemoveTimer(int id) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->timers.erase(id);
}

bool MainLoop::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  Task t;
  t.fn = fn;
  t.sync = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  t.state = std::make_shared<int>(0);
  auto sync = t.sync;
  auto state = t.state;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (!impl_->running || impl_->quit) return false;
    impl_->tasks.push_back(std::move(t));
  }
  impl_->wake.notify_all();
  std::unique_lock<std::mutex> lock(sync->first);
  sync->second.wait(lock, [&] { return *state != 0; });
  return *state == 1;
}

void MainLoop::Queue(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->tasks.push_back(Task{std::move(fn), nullptr, nullptr});
  impl_->wake.notify_all();
}
