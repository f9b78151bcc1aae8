// The hand-over of datagrams to the main thread: one task for what waits,
// in order, bounded, and never stuck by a loop that quit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MainThreadDelivery.h"
#include "platform/thread/MainLoop.h"
#include "tests/support/TestFiles.h"

namespace {

using namespace std::chrono_literals;

// The main loop on a thread of its own, with a way to keep it busy.
class MainThreadDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLoop(); }
  void TearDown() override {
    Unblock();
    StopLoop();
  }

  void StartLoop() {
    loop_ = std::thread([] { MainLoop::Instance().Run(); });
    ASSERT_TRUE(WaitUntil([] { return MainLoop::Instance().Running(); }, 10s));
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    MainLoop::Instance().Quit();
    loop_.join();
  }
  // Holds the main thread in a task until Unblock.
  void Block() {
    gate_ = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate_->get_future().share();
    MainLoop::Instance().Queue([entered, open] {
      entered->set_value();
      open.wait();
    });
    ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  }
  void Unblock() {
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  // Returns once the main loop has run everything queued before it.
  void Settle() {
    std::promise<void> done;
    MainLoop::Instance().Queue([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // The handler records each datagram's first byte, and whether it ran on
  // the main thread.
  std::shared_ptr<MainThreadDelivery> MakeDelivery() {
    return std::make_shared<MainThreadDelivery>([this](const uint8_t* data, size_t size) {
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back(size > 0 ? std::to_string(data[0]) : "empty");
      if (!MainLoop::Instance().IsMainThread()) offMain_ = true;
    });
  }
  void Offer(MainThreadDelivery& delivery, uint8_t first) {
    const uint8_t datagram[3] = {first, 0xAA, 0x55};
    delivery.Offer(datagram, sizeof datagram);
  }
  void Mark(const std::string& what) {
    MainLoop::Instance().Queue([this, what] {
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back(what);
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }

  std::thread loop_;
  std::shared_ptr<std::promise<void>> gate_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  bool offMain_ = false;
};

TEST_F(MainThreadDeliveryTest, WhatCameWhileTheMainThreadWasBusyGoesOnInOneTaskInOrder) {
  auto delivery = MakeDelivery();
  Block();
  Offer(*delivery, 0);
  // Work queued between two datagrams runs after both: the second found a
  // task queued and joined it instead of queueing one of its own.
  Mark("other work");
  for (uint8_t i = 1; i < 10; ++i) Offer(*delivery, i);
  Unblock();
  Settle();
  const std::vector<std::string> expected = {"0", "1", "2", "3", "4",         "5",
                                             "6", "7", "8", "9", "other work"};
  EXPECT_EQ(Seen(), expected);
  EXPECT_EQ(delivery->Drains(), 1u);
  EXPECT_EQ(delivery->Dropped(), 0u);
  EXPECT_FALSE(offMain_);
  delivery->End();
}

TEST_F(MainThreadDeliveryTest, DatagramsOfAnIdleMainThreadEachGoOnAtOnce) {
  auto delivery = MakeDelivery();
  for (uint8_t i = 0; i < 5; ++i) {
    Offer(*delivery, i);
    ASSERT_TRUE(WaitUntil([&] { return Seen().size() == size_t(i) + 1; }, 10s));
  }
  EXPECT_EQ(delivery->Drains(), 5u);
  delivery->End();
}

TEST_F(MainThreadDeliveryTest, AFullQueueDropsAndCountsAndTakesAgainOnceDrained) {
  auto delivery = MakeDelivery();
  Block();
  for (size_t i = 0; i < MainThreadDelivery::MaxQueuedDatagrams + 5; ++i)
    Offer(*delivery, uint8_t(i));
  EXPECT_EQ(delivery->Dropped(), 5u);
  Unblock();
  Settle();
  EXPECT_EQ(Seen().size(), MainThreadDelivery::MaxQueuedDatagrams);
  Offer(*delivery, 7);
  EXPECT_TRUE(
      WaitUntil([&] { return Seen().size() == MainThreadDelivery::MaxQueuedDatagrams + 1; }, 10s));
  EXPECT_EQ(Seen().back(), "7");
  EXPECT_EQ(delivery->Dropped(), 5u);
  delivery->End();
}

TEST_F(MainThreadDeliveryTest, ALoopThatQuitsDropsWhatWaitedAndTheNextLoopIsServed) {
  auto delivery = MakeDelivery();
  Block();
  for (uint8_t i = 0; i < 3; ++i) Offer(*delivery, i);
  // The loop quits behind the busy task: the drain task is dropped unrun.
  MainLoop::Instance().Quit();
  Unblock();
  loop_.join();
  Offer(*delivery, 3);  // no loop: dropped at once
  EXPECT_EQ(delivery->Dropped(), 1u);
  StartLoop();
  Offer(*delivery, 4);
  ASSERT_TRUE(WaitUntil([&] { return !Seen().empty(); }, 10s));
  Settle();
  EXPECT_EQ(Seen(), std::vector<std::string>{"4"});
  delivery->End();
}

TEST_F(MainThreadDeliveryTest, AfterEndNothingWaitingIsHandedOn) {
  auto delivery = MakeDelivery();
  Block();
  for (uint8_t i = 0; i < 3; ++i) Offer(*delivery, i);
  delivery->End();
  Offer(*delivery, 3);
  Unblock();
  Settle();
  EXPECT_TRUE(Seen().empty());
}

}  // namespace
