// Typed requests: posted from any thread, taken by their owner all at once or
// only the kinds it can act on now.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/thread/RequestQueue.h"

namespace {
using namespace std::chrono_literals;

// Three request kinds in one variant: Stop carries nothing, Note carries text, Numbered tags a
// poster and its index in that poster's sequence.
struct Stop {};
struct Note {
  std::string text;
};
struct Numbered {
  int poster = 0;
  int index = 0;
};
using Request = std::variant<Stop, Note, Numbered>;

// CPU time of this thread alone, so time spent asleep does not count; the wait test uses it to
// tell a sleeping wait from a spinning one.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

TEST(RequestQueue, AWaitForOneKindReturnsWhenAnotherThreadPostsItAndLeavesTheRest) {
  RequestQueue<Request> queue;
  std::thread poster([&] {
    queue.Post(Note{"first"});
    std::this_thread::sleep_for(50ms);  // the owner is waiting by now, most likely
    queue.Post(Stop{});
  });
  // OfKind<Stop> passes over the Note posted first and returns once the Stop arrives, leaving the
  // Note queued.
  auto taken = queue.WaitTake(10s, OfKind<Stop>{});
  poster.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<Stop>(*taken));
  ASSERT_EQ(queue.Size(), 1u);
  // An unfiltered TryTake takes any kind; on the now empty queue it yields nothing.
  auto note = queue.TryTake();
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<Note>(*note).text, "first");
  EXPECT_FALSE(queue.TryTake());
}

TEST(RequestQueue, AWaitThatNamesItsKindsNeitherReturnsForNorSpinsOnOthers) {
  RequestQueue<Request> queue;
  queue.Post(Note{"waits for the main loop"});
  // Further requests of the other kind arrive during the wait.
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      queue.Post(Note{"more"});
    }
  });
  const auto cpuBefore = ThreadCpuTime();
  const auto start = std::chrono::steady_clock::now();
  auto taken = queue.WaitTake(400ms, OfKind<Stop>{});
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto cpu = ThreadCpuTime() - cpuBefore;
  poster.join();
  EXPECT_FALSE(taken);
  // Five Notes arrive during the wait, yet it neither returns for them nor ends early: it lasts
  // the whole 400 ms.
  EXPECT_GE(waited, 400ms);
  // A spinning wait burns the whole 400 ms; a sleeping one next to nothing.
  EXPECT_LT(cpu, 100ms);
  // One Note posted before the wait and five during it, none taken.
  EXPECT_EQ(queue.Size(), 6u);
}

TEST(RequestQueue, EachKindIsTakenInTheOrderItWasPosted) {
  RequestQueue<Request> queue;
  queue.Post(Note{"a1"});
  queue.Post(Numbered{0, 1});
  queue.Post(Note{"a2"});
  queue.Post(Stop{});
  queue.Post(Numbered{0, 2});
  std::vector<std::string> notes;
  while (auto r = queue.TryTake(OfKind<Note>{})) notes.push_back(std::get<Note>(*r).text);
  EXPECT_EQ(notes, (std::vector<std::string>{"a1", "a2"}));
  // What is left keeps its order, whatever was taken from between.
  auto first = queue.TryTake(OfKind<Numbered, Stop>{});
  auto second = queue.TryTake();
  auto third = queue.TryTake();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(std::get<Numbered>(*first).index, 1);
  EXPECT_TRUE(std::holds_alternative<Stop>(*second));
  EXPECT_EQ(std::get<Numbered>(*third).index, 2);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(RequestQueue, RequestsFromManyThreadsAllArriveEachPostersInOrder) {
  RequestQueue<Request> queue;
  constexpr int kPosters = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.Post(Numbered{p, i});
    });
  std::vector<int> next(kPosters, 0);
  int taken = 0;
  bool inOrder = true;
  // Taking runs alongside posting; next holds the index expected from each poster, so any
  // reordering within one poster clears inOrder, and a 10 s timeout breaks the loop instead of
  // hanging it.
  while (taken < kPosters * kEach) {
    auto r = queue.WaitTake(10s, OfKind<Numbered>{});
    if (!r) break;
    const auto& n = std::get<Numbered>(*r);
    inOrder = inOrder && n.index == next[n.poster];
    next[n.poster] = n.index + 1;
    ++taken;
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(taken, kPosters * kEach);
  EXPECT_TRUE(inOrder);
}

TEST(RequestQueue, AQueueThatGoesDestroysWhatIsStillQueued) {
  auto token = std::make_shared<int>(0);
  {
    RequestQueue<std::shared_ptr<int>> queue;
    queue.Post(token);
    queue.Post(token);
    // Two queued copies plus token itself.
    EXPECT_EQ(token.use_count(), 3);
  }
  // Destroying the queue released both copies still in it.
  EXPECT_EQ(token.use_count(), 1);
}

TEST(RequestQueue, MoveOnlyRequestsTravelWhole) {
  RequestQueue<std::unique_ptr<std::string>> queue;
  std::thread([&] { queue.Post(std::make_unique<std::string>("payload")); }).join();
  // A predicate lambda can stand in for OfKind; the unique_ptr comes out of the queue whole.
  auto taken = queue.WaitTake(1s, [](const std::unique_ptr<std::string>& s) { return !!s; });
  ASSERT_TRUE(taken);
  EXPECT_EQ(**taken, "payload");
}

// The idle main loop's wait: woken by the kinds it names, it takes nothing,
// so each request is still taken at its own step.
TEST(RequestQueue, AWaitForQueuedRequestsTakesNothingAndIgnoresOtherKinds) {
  RequestQueue<Request> queue;
  queue.Post(Note{"not this kind"});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.WaitQueuedUntil(t0 + 100ms, OfKind<Stop>{}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    queue.Post(Stop{});
  });
  // Returns true once a Stop is queued but takes nothing, so both requests are still there for the
  // TryTakes below.
  EXPECT_TRUE(queue.WaitQueuedUntil(std::chrono::steady_clock::now() + 10s, OfKind<Stop>{}));
  poster.join();
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_TRUE(queue.TryTake(OfKind<Stop>{}).has_value());
  EXPECT_TRUE(queue.TryTake(OfKind<Note>{}).has_value());
}
