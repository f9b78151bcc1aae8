// The main loop: timers, work run on the main thread, and the datagram
// handlers it runs for a listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/net/UdpServer.h"
#include "platform/thread/MainLoop.h"
#include "tests/support/Daemon.h"

namespace {

using namespace std::chrono_literals;

// Ready once the loop runs: queued before Run, it is the loop's first work.
std::future<void> OnceRunning(MainLoop& loop) {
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
  int timer = loop.AddTimer(
      std::chrono::milliseconds(10),
      [&] {
        if (++ticks == 3) threeTicks.set_value();
      },
      true);
  std::future<void> running = OnceRunning(loop);
  std::thread worker([&] {
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    std::thread::id ranOn;
    EXPECT_TRUE(loop.Synchronize([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, mainId);
    EXPECT_EQ(threeTicks.get_future().wait_for(10s), std::future_status::ready);
    loop.Quit();
  });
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
    fiveTicks.get_future().wait_for(10s);  // the count is checked below
    flooding = false;
    loop.Quit();
  });
  loop.Run();
  worker.join();
  loop.RemoveTimer(timer);
  EXPECT_GE(ticks, 5);
}

TEST(UdpServer, AListenerNeverWaitsForABusyMainThreadAndCountsWhatItDrops) {
  auto& loop = MainLoop::Instance();
  std::atomic<int> handled{0};
  std::promise<void> open;  // until then the first handler blocks the main thread
  std::shared_future<void> gate = open.get_future().share();
  UdpServer server;
  server.SetDelivery(DatagramDelivery::MainThread);
  server.SetOnRead([&](const uint8_t*, size_t) {
    ++handled;
    gate.wait();
  });
  std::future<void> running = OnceRunning(loop);
  std::thread worker([&] {
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    server.Activate();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.BoundPort());
    const uint8_t byte = 1;
    // Paced, so the socket's own buffer never fills: what is lost, the listener dropped.
    for (int i = 0; i < 2000; ++i) {
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    // The main thread is stuck in the first handler, yet the listener read
    // on: 256 waited (the one in the handler among them), the rest dropped.
    EXPECT_TRUE(WaitUntil([&] { return server.DroppedDatagrams() == 2000 - 256; }, 10s));
    EXPECT_EQ(handled, 1);
    open.set_value();
    EXPECT_TRUE(WaitUntil([&] { return handled == 256; }, 10s));
    server.Deactivate();
    loop.Quit();
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(server.DroppedDatagrams() + static_cast<uint64_t>(handled), 2000u);
}
