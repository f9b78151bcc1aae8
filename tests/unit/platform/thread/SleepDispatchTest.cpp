// The main loop's pause hands window messages (the suspend announcement) to
// their window at once, and leaves thread messages for the loop's own steps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread/MessageQueue.h"
#include "platform/thread/Thread.h"

TEST(SleepDispatchingWindowMessages, AnswersASentMessageAtOnceAndStillSleepsItsTime) {
  CreateMessageQueue();
  std::atomic<int> handled{0};
  const uint32_t window = AllocateMessageWindow([&](uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
    ++handled;
    return msg == 0x0218 && w == 4 ? 1 : 0;
  });
  const uint32_t self = CurrentThreadId();
  std::chrono::steady_clock::duration waited{};
  intptr_t result = 0;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PostThreadMessage(self, WM_USER, 0, 0);
    auto t0 = std::chrono::steady_clock::now();
    result = SendWindowMessage(window, 0x0218, 4, 0, std::chrono::milliseconds(5000));
    waited = std::chrono::steady_clock::now() - t0;
  });
  auto start = std::chrono::steady_clock::now();
  SleepDispatchingWindowMessages(std::chrono::milliseconds(1500));
  auto slept = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(handled, 1);
  EXPECT_LT(waited, std::chrono::milliseconds(1000));  // answered long before the pause ended
  EXPECT_GE(slept, std::chrono::milliseconds(1500));
  QueuedMessage msg;
  EXPECT_TRUE(PeekThreadMessage(msg, WM_USER, WM_USER, true));  // left for the loop
  DeallocateMessageWindow(window);
  DestroyMessageQueue();
}
