// The machine's suspend is held until the service answers: at least a short
// while after the announcement, at most the few seconds logind allows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "service/SuspendWatch.h"
#include "tests/support/Daemon.h"
#include "tests/support/PrivateBus.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the service thread would do with the announcement.
enum class Reply { AtOnce, DropsTheRequest, Never };

// Stands in for the service thread's queue: holds the answers posted to it.
struct Answers {
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<SuspendAnswer> kept;
  Reply behaviour = Reply::Never;

  void Post(SuspendAnswer answer) {
    std::lock_guard<std::mutex> g(mutex);
    if (behaviour == Reply::AtOnce) answer.Give();
    if (behaviour == Reply::Never) kept.push_back(std::move(answer));
    posted.notify_all();
  }
  bool WaitKept(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return posted.wait_for(lock, timeout, [this] { return !kept.empty(); });
  }
  void GiveAll() {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& a : kept) a.Give();
  }
};

class SuspendWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>(dir.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
    logind = std::make_unique<FakeLogind>(bus->Address());
  }
  void TearDown() override {
    logind.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::unique_ptr<SuspendWatch> MakeWatch() {
    auto watch =
        std::make_unique<SuspendWatch>([this](SuspendAnswer a) { answers.Post(std::move(a)); });
    EXPECT_TRUE(logind->WaitForInhibitors(1, 5s));
    return watch;
  }
  // From the announcement until the machine may sleep.
  std::optional<Clock::duration> TimeHeld() {
    const auto announced = Clock::now();
    logind->PrepareForSleep(true);
    if (!logind->WaitForInhibitors(0, 10s)) return std::nullopt;
    return Clock::now() - announced;
  }
  TempDir dir;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<FakeLogind> logind;
  Answers answers;
};
}  // namespace

TEST_F(SuspendWatchTest, TheMachineWaitsForTheAnswerWithinItsBounds) {
  const struct {
    Reply behaviour;
    Clock::duration atLeast, below;
  } cases[] = {
      // The close still has to reach the server: never released at once.
      {Reply::AtOnce, 350ms, 2500ms},
      // Nobody left to drop the connection: no reason to hold the machine long.
      {Reply::DropsTheRequest, 350ms, 2500ms},
      // A service that never answers holds the machine only up to our limit.
      {Reply::Never, 2900ms, 6s},
  };
  auto watch = MakeWatch();
  for (const auto& c : cases) {
    answers.behaviour = c.behaviour;
    const auto held = TimeHeld();
    ASSERT_TRUE(held) << static_cast<int>(c.behaviour);
    EXPECT_GE(*held, c.atLeast) << static_cast<int>(c.behaviour);
    EXPECT_LT(*held, c.below) << static_cast<int>(c.behaviour);
    logind->PrepareForSleep(false);
    ASSERT_TRUE(logind->WaitForInhibitors(1, 5s));
  }
}

TEST_F(SuspendWatchTest, TheMachineSleepsSoonAfterALateAnswer) {
  auto watch = MakeWatch();
  answers.behaviour = Reply::Never;
  logind->PrepareForSleep(true);
  ASSERT_TRUE(answers.WaitKept(5s));
  // Unanswered past the minimum hold, the machine still waits.
  EXPECT_FALSE(logind->WaitForInhibitors(0, 800ms));
  const auto answered = Clock::now();
  answers.GiveAll();
  ASSERT_TRUE(logind->WaitForInhibitors(0, 5s));
  EXPECT_LT(Clock::now() - answered, 1500ms);
}

TEST_F(SuspendWatchTest, EndingTheWatchLetsAHeldSuspendGoAtOnce) {
  auto watch = MakeWatch();
  answers.behaviour = Reply::Never;
  logind->PrepareForSleep(true);
  ASSERT_TRUE(answers.WaitKept(5s));
  const auto start = Clock::now();
  watch.reset();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_TRUE(logind->WaitForInhibitors(0, 5s));
}
