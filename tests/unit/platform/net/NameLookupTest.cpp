// The time bound that a name lookup gets where the system's resolver takes
// none (Windows), with a lookup of the test's own that answers when told to:
// the same tests run natively and as Windows programs under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/NameLookup.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A resolver that answers only once released, as one whose name servers
// are silent; it counts its lookups and how many ran at once.
class HeldResolver {
 public:
  NameLookup::Answer Lookup(const std::string& host) {
    const int running = ++running_;
    int seen = mostAtOnce_.load();
    while (running > seen && !mostAtOnce_.compare_exchange_weak(seen, running)) {
    }
    ++calls_;
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return open_; });
    --running_;
    NameLookup::Answer a;
    a.found = true;
    a.address = host == "paging-server" ? 0x0A000001u : 0x0A000002u;
    return a;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }
  int Calls() const { return calls_; }
  int MostAtOnce() const { return mostAtOnce_; }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  std::atomic<int> calls_{0}, running_{0}, mostAtOnce_{0};
};

// Releases the resolver however the test ends, so the lookup's destructor
// never waits on a failed test (declared after the lookup, it goes first).
struct ReleaseAtEnd {
  HeldResolver& resolver;
  ~ReleaseAtEnd() { resolver.Release(); }
};

}  // namespace

TEST(NameLookup, HandsOnTheSystemsAnswerOrItsFailure) {
  struct Case {
    NameLookup::Answer given;
    bool found;
    uint32_t address;
    std::string failure;
  } cases[] = {
      {{true, false, 0xC0A80A05u, ""}, true, 0xC0A80A05u, ""},
      {{false, false, 0, "Name or service not known"}, false, 0, "Name or service not known"},
  };
  for (const auto& c : cases) {
    NameLookup lookup([&](const std::string&) { return c.given; });
    const NameLookup::Answer a = lookup.Find("paging-server", 5s);
    EXPECT_FALSE(a.timedOut);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(a.address, c.address);
    EXPECT_EQ(a.failure, c.failure);
  }
}

TEST(NameLookup, AFailingLookupIsAFailureWithItsReason) {
  NameLookup lookup([](const std::string&) -> NameLookup::Answer {
    throw std::runtime_error("resolver library missing");
  });
  const NameLookup::Answer a = lookup.Find("paging-server", 5s);
  EXPECT_FALSE(a.found);
  EXPECT_FALSE(a.timedOut);
  EXPECT_EQ(a.failure, "resolver library missing");
}

TEST(NameLookup, ASilentResolverCostsTheCallerItsBoundOnly) {
  HeldResolver resolver;
  NameLookup lookup([&](const std::string& h) { return resolver.Lookup(h); });
  ReleaseAtEnd release{resolver};  // before the lookup's destructor joins its worker
  const auto started = Clock::now();
  const NameLookup::Answer a = lookup.Find("paging-server", 500ms);
  const auto took = Clock::now() - started;
  EXPECT_TRUE(a.timedOut);
  EXPECT_FALSE(a.found);
  EXPECT_GE(took, 450ms);  // the lookup was given its time
  EXPECT_LT(took, 3s);     // and no more than that, however long the resolver takes
}

TEST(NameLookup, OneLookupAtATimeAndALateAnswerServesTheNextAskForItsName) {
  HeldResolver resolver;
  NameLookup lookup([&](const std::string& h) { return resolver.Lookup(h); });
  ReleaseAtEnd release{resolver};  // before the lookup's destructor joins its worker
  EXPECT_TRUE(lookup.Find("paging-server", 200ms).timedOut);
  // Still hanging: another name waits for it within its own bound and starts
  // no second lookup beside it.
  EXPECT_TRUE(lookup.Find("other-server", 200ms).timedOut);
  EXPECT_EQ(resolver.Calls(), 1);

  resolver.Release();
  const NameLookup::Answer late = lookup.Find("paging-server", 5s);
  EXPECT_TRUE(late.found);
  EXPECT_EQ(late.address, 0x0A000001u);
  EXPECT_EQ(resolver.Calls(), 1);  // the answer of the lookup given up on

  const NameLookup::Answer fresh = lookup.Find("paging-server", 5s);
  EXPECT_TRUE(fresh.found);
  EXPECT_EQ(resolver.Calls(), 2);  // taken once only: this one is asked anew
  const NameLookup::Answer other = lookup.Find("other-server", 5s);
  EXPECT_EQ(other.address, 0x0A000002u);
  EXPECT_EQ(resolver.Calls(), 3);
  EXPECT_EQ(resolver.MostAtOnce(), 1);
}

TEST(NameLookup, TheLookupGivenUpOnIsJoinedNotLeftRunning) {
  HeldResolver resolver;
  std::atomic<bool> lookupEnded{false};
  std::future<void> releaser;
  {
    NameLookup lookup([&](const std::string& h) {
      auto a = resolver.Lookup(h);
      lookupEnded = true;
      return a;
    });
    EXPECT_TRUE(lookup.Find("paging-server", 100ms).timedOut);
    releaser = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(300ms);
      resolver.Release();
    });
  }
  // The destructor waited for the worker: its lookup has ended.
  EXPECT_TRUE(lookupEnded);
  releaser.get();
}
