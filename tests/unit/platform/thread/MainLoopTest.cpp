// The main loop: timers and work run on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/thread/MainLoop.h"
#include "tests/support/Daemon.h"

namespace {

using namespace std::chrono_literals;

// Ready once the loop runs: queued before Run, it is the loop's first work.
std::future<void> OnceRunning(MainLoop& loop) {
  // The promise sits in a shared_ptr copied into the task, so it outlives this function and the
  // returned future stays valid until the loop runs that task.
  auto running = std::make_shared<std::promise<void>>();
  loop.Queue([running] { running->set_value(); });
  return running->get_future();
}

}  // namespace

TEST(MainLoop, SynchronizeRunsOnTheMainThreadAndFailsOnceItQuits) {
  auto& loop = MainLoop::Instance();
  std::thread::id mainId = std::this_thread::get_id();
  std::atomic<int> ticks{0};
  std::promise<void> threeTicks;
  // A repeating 10 ms timer whose third tick releases the worker, so Quit comes only after the
  // loop has run timers as well as the synchronized task.
  int timer = loop.AddTimer(
      std::chrono::milliseconds(10),
      [&] {
        if (++ticks == 3) threeTicks.set_value();
      },
      true);
  std::future<void> running = OnceRunning(loop);
  std::thread worker([&] {
    // Waiting for the first queued task means Synchronize is called only while Run is active, when
    // it must succeed.
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    std::thread::id ranOn;
    EXPECT_TRUE(loop.Synchronize([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, mainId);
    EXPECT_EQ(threeTicks.get_future().wait_for(10s), std::future_status::ready);
    loop.Quit();
  });
  // Run holds this thread until the worker calls Quit; this is the main thread that Synchronize
  // has to reach.
  loop.Run();
  worker.join();
  loop.RemoveTimer(timer);
  bool ran = false;
  EXPECT_FALSE(loop.Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(MainLoop, ADueTimerRunsThoughQueuedWorkNeverRunsOut) {
  auto& loop = MainLoop::Instance();
  std::atomic<int> ticks{0};
  std::promise<void> fiveTicks;
  std::atomic<bool> flooding{true};
  int timer = loop.AddTimer(
      std::chrono::milliseconds(20),
      [&] {
        if (++ticks == 5) fiveTicks.set_value();
      },
      true);
  // Each queued task queues the next two: the queue is never empty.
  std::function<void()> busy = [&] {
    if (!flooding) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    loop.Queue(busy);
    loop.Queue(busy);
  };
  std::future<void> running = OnceRunning(loop);
  std::thread worker([&] {
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    loop.Queue(busy);
    // The wait's result is not checked here: if the timer starved for 10 s, the EXPECT_GE below
    // fails once the flood has stopped.
    fiveTicks.get_future().wait_for(10s);  // the count is checked below
    flooding = false;
    loop.Quit();
  });
  loop.Run();
  worker.join();
  loop.RemoveTimer(timer);
  EXPECT_GE(ticks, 5);
}
