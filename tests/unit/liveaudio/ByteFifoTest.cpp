/*
 * Tests a fixed-capacity byte ring buffer under its two overflow policies: Throw raises
 * FifoOverflowError and LogAndDrop returns false, and under both a write that does not fit stores
 * nothing. A table of scripted steps covers wrap-around at the block's end, peeks, DataUsed skips,
 * Clear, and zero or negative sizes, checking DataLength, FreeSpace and Capacity after every step.
 * A seeded random run is compared against a std::deque model, and a two-thread run checks byte
 * order with one writer and one reader. ActWhileWaiting checks that WaitUntil is ended by a write
 * or by Interrupt, not by its time-out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "liveaudio/ByteFifo.h"

namespace {

// Consecutive characters, so a mix-up in order shows as wrong letters; for example, Bytes('a', 3)
// is "abc".
std::string Bytes(char first, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(first + i));
  return s;
}

// One step of a FIFO script: an operation and what must hold after it.
struct Step {
  // Write must store its bytes; Overflow is a write that must not fit.
  enum Op { Write, Overflow, Read, Peek, Used, Clear } op;
  // For Used, data stays empty; for Write and Overflow, size is unused.
  std::string data;     // Write/Overflow: bytes; Read/Peek: the bytes expected back
  int size = 0;         // Read/Peek/Used: the size asked
  int lengthAfter = 0;  // DataLength afterwards
};

struct FifoCase {
  const char* name;
  int capacity;
  std::vector<Step> steps;
};

// The capacities are small, so wrap-around happens within a few steps. In "write crossing the
// end", for example, 7 bytes fill positions 0 to 6 and reading 5 moves the read position to 5. The
// next 6 bytes then go to positions 7 to 9 and 0 to 2, and a read asking for 100 returns only the
// 8 bytes held.
const std::vector<FifoCase> kCases = {
    {"exact fit then one more byte overflows",
     10,
     {{Step::Write, Bytes('a', 10), 0, 10},
      {Step::Overflow, "z", 0, 10},
      {Step::Read, Bytes('a', 10), 10, 0}}},
    {"a write that does not fit changes nothing, a smaller one still fits",
     10,
     {{Step::Write, Bytes('a', 7), 0, 7},
      {Step::Overflow, Bytes('A', 4), 0, 7},
      {Step::Write, Bytes('0', 3), 0, 10},
      {Step::Overflow, "z", 0, 10},
      {Step::Read, "abcdefg012", 10, 0}}},
    {"write ending at the block's end, next write starts at 0",
     10,
     {{Step::Write, Bytes('a', 6), 0, 6},
      {Step::Read, Bytes('a', 6), 6, 0},
      {Step::Write, Bytes('A', 4), 0, 4},  // reaches index 10 == capacity
      {Step::Write, Bytes('0', 3), 0, 7},  // all three from position 0
      {Step::Read, "ABCD012", 20, 0}}},
    {"write crossing the end keeps order",
     10,
     {{Step::Write, Bytes('a', 7), 0, 7},
      {Step::Read, Bytes('a', 5), 5, 2},
      {Step::Write, Bytes('A', 6), 0, 8},
      {Step::Read, "fgABCDEF", 100, 0}}},
    {"read ending at the block's end, next read starts at 0",
     8,
     {{Step::Write, Bytes('a', 8), 0, 8},
      {Step::Read, Bytes('a', 8), 8, 0},
      {Step::Write, Bytes('A', 3), 0, 3},
      {Step::Read, "ABC", 3, 0}}},
    {"read crossing the end",
     8,
     {{Step::Write, Bytes('a', 6), 0, 6},
      {Step::Used, "", 5, 1},
      {Step::Write, Bytes('A', 5), 0, 6},
      {Step::Read, "fABCDE", 6, 0}}},
    {"peek then read of the same size return the same bytes",
     8,
     {{Step::Write, Bytes('a', 5), 0, 5},
      {Step::Peek, "abc", 3, 5},
      {Step::Read, "abc", 3, 2},
      {Step::Peek, "de", 9, 2}}},
    {"empty read and zero or negative sizes change nothing",
     8,
     {{Step::Read, "", 4, 0},
      {Step::Write, "", 0, 0},
      {Step::Write, Bytes('a', 8), 0, 8},
      {Step::Read, "", 0, 8},
      {Step::Read, "", -3, 8},
      {Step::Used, "", -1, 8},
      {Step::Peek, "ab", 2, 8}}},
    {"clear drops everything held",
     8,
     {{Step::Write, Bytes('a', 5), 0, 5},
      {Step::Clear, "", 0, 0},
      {Step::Read, "", 8, 0},
      {Step::Write, Bytes('A', 8), 0, 8},
      {Step::Read, Bytes('A', 8), 8, 0}}},
    {"data used crossing the end",
     6,
     {{Step::Write, Bytes('a', 5), 0, 5},
      {Step::Used, "", 4, 1},
      {Step::Write, Bytes('A', 4), 0, 5},
      {Step::Used, "", 3, 2},
      {Step::Read, "CD", 10, 0}}},
};

// The two overflow policies share every case but the overflow itself.
const FifoOverflow kPolicies[] = {FifoOverflow::Throw, FifoOverflow::LogAndDrop};

// Writes and says whether the bytes were stored, whatever the policy.
bool Stored(ByteFifo& f, const std::string& data) {
  // Turns both policies into one yes-or-no answer, so the random test can run under either.
  try {
    return f.Write(data);
  } catch (const FifoOverflowError&) {
    return false;
  }
}

void RunCase(const FifoCase& c, FifoOverflow overflow) {
  SCOPED_TRACE(c.name);
  ByteFifo f(c.capacity, overflow);
  int index = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (s.op) {
      case Step::Write:
        EXPECT_TRUE(f.Write(s.data));
        break;
      case Step::Overflow:
        if (overflow == FifoOverflow::Throw)
          EXPECT_THROW(f.Write(s.data), FifoOverflowError);
        else
          EXPECT_FALSE(f.Write(s.data));
        break;
      case Step::Read:
        EXPECT_EQ(f.Read(s.size), s.data);
        break;
      case Step::Peek:
        EXPECT_EQ(f.Peek(s.size), s.data);
        break;
      case Step::Used:
        f.DataUsed(s.size);
        break;
      case Step::Clear:
        f.Clear();
        break;
    }
    // These checks run after every step: free space must always be capacity minus the bytes held,
    // and the capacity must never change.
    EXPECT_EQ(f.DataLength(), s.lengthAfter);
    EXPECT_EQ(f.FreeSpace(), c.capacity - s.lengthAfter);
    EXPECT_EQ(f.Capacity(), c.capacity);
  }
}

TEST(ByteFifo, TableOfEdgeCasesUnderBothPolicies) {
  for (const FifoOverflow overflow : kPolicies) {
    SCOPED_TRACE(overflow == FifoOverflow::Throw ? "throw" : "log and drop");
    for (const auto& c : kCases) RunCase(c, overflow);
  }
}

TEST(ByteFifo, OverflowThrowsAndLeavesTheFifoAsItWas) {
  ByteFifo f(100000, FifoOverflow::Throw);
  std::string full(100000, 'x');
  // Fills the FIFO exactly, so any further byte overflows.
  f.WriteBuffer(full.data(), 100000);
  EXPECT_EQ(f.FreeSpace(), 0);
  const char one = 'y';
  try {
    f.WriteBuffer(&one, 1);
    FAIL() << "no overflow";
  } catch (const FifoOverflowError& e) {
    // The exact message text is part of what is checked.
    EXPECT_STREQ(e.what(), "TVaskFifoBuffer.WriteBuffer - Buffer overflow.");
  }
  // Here the overflow is expected to be catchable through FifoError as well.
  EXPECT_THROW(f.Write("y"), FifoError);
  // Zero and negative sizes are no writes, even when full.
  EXPECT_NO_THROW(f.WriteBuffer(&one, 0));
  EXPECT_NO_THROW(f.WriteBuffer(&one, -5));
  // Neither the failed writes nor the zero or negative sizes changed what is held.
  EXPECT_EQ(f.DataLength(), 100000);
  EXPECT_EQ(f.Read(100000), full);
}

TEST(ByteFifo, OverflowDropsTheWholePayloadWithoutThrowing) {
  ByteFifo f(100000, FifoOverflow::LogAndDrop);
  // 99990 + 11 = 100001 is more than 100000, so all 11 bytes are dropped rather than the 10 that
  // would fit. The later 10-byte write then fills the FIFO exactly.
  EXPECT_TRUE(f.Write(std::string(99990, 'x')));
  bool stored = true;
  EXPECT_NO_THROW(stored = f.Write(std::string(11, 'y')));
  EXPECT_FALSE(stored);
  EXPECT_EQ(f.DataLength(), 99990);
  EXPECT_TRUE(f.Write(std::string(10, 'z')));  // a smaller one still fits
  EXPECT_EQ(f.DataLength(), 100000);
  EXPECT_EQ(f.Read(100000), std::string(99990, 'x') + std::string(10, 'z'));
}

TEST(ByteFifo, ReadLeavesTheDestinationUntouchedWhenEmpty) {
  for (const FifoOverflow overflow : kPolicies) {
    ByteFifo f(16, overflow);
    char dest[4] = {'q', 'q', 'q', 'q'};
    // Both calls report 0 bytes and copy nothing into the destination.
    EXPECT_EQ(f.ReadBuffer(dest, 4), 0);
    EXPECT_EQ(f.PeekBuffer(dest, 4), 0);
    EXPECT_EQ(std::string(dest, 4), "qqqq");
  }
}

// Random operations against a plain queue: contents and lengths always agree.
TEST(ByteFifo, RandomOperationsMatchAQueue) {
  // The fixed seed makes every run perform the same operations.
  std::mt19937 rng(7);
  for (int capacity : {1, 2, 7, 64}) {
    // Capacities 1 and 7 run under LogAndDrop, and 2 and 64 under Throw.
    ByteFifo f(capacity, kPolicies[capacity % 2]);
    std::deque<char> model;
    char next = 0;
    for (int i = 0; i < 5000; ++i) {
      const int op = int(rng() % 4);
      // n can reach capacity + 1, so some writes cannot fit even into an empty FIFO.
      const int n = int(rng() % (capacity + 2));
      if (op == 0) {
        std::string s;
        // Each written byte continues one running sequence, so a lost, repeated or reordered byte
        // shows in the comparison.
        for (int k = 0; k < n; ++k) s.push_back(next++);
        // Writes are all or nothing: the model takes the bytes only when all of them fit.
        const bool fits = int(model.size()) + n <= capacity;
        ASSERT_EQ(Stored(f, s), fits);
        if (fits) model.insert(model.end(), s.begin(), s.end());
      } else if (op == 1 || op == 2) {
        const std::string got = op == 1 ? f.Read(n) : f.Peek(n);
        // Reads and peeks return at most the bytes held; only a read removes them.
        const size_t k = std::min<size_t>(n, model.size());
        ASSERT_EQ(got, std::string(model.begin(), model.begin() + k));
        if (op == 1) model.erase(model.begin(), model.begin() + k);
      } else {
        f.DataUsed(n);
        model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
      }
      ASSERT_EQ(f.DataLength(), int(model.size()));
    }
  }
}

// One writer and one reader at once: every byte arrives once, in order.
TEST(ByteFifo, OneWriterOneReaderKeepOrder) {
  ByteFifo f(1000, FifoOverflow::Throw);
  // 2,000,000 bytes pass through a 1000-byte FIFO in 97-byte writes and 61-byte reads, so the wrap
  // point falls at many different offsets.
  constexpr int kTotal = 2'000'000;
  std::thread writer([&] {
    uint8_t chunk[97];
    int sent = 0;
    while (sent < kTotal) {
      const int n = std::min<int>(sizeof chunk, kTotal - sent);
      // Each byte is the low 8 bits of its position in the stream.
      for (int i = 0; i < n; ++i) chunk[i] = uint8_t(sent + i);
      try {
        f.WriteBuffer(chunk, n);
        sent += n;
      } catch (const FifoOverflowError&) {
        std::this_thread::yield();
      }
    }
  });
  int received = 0;
  bool inOrder = true;
  uint8_t buf[61];
  while (received < kTotal) {
    const int n = f.ReadBuffer(buf, sizeof buf);
    for (int i = 0; i < n; ++i) inOrder = inOrder && buf[i] == uint8_t(received + i);
    received += n;
    // Yields when nothing came, so the writer gets time to run.
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(f.DataLength(), 0);
}

// Runs `act` on another thread once the wait has looked at the FIFO and found
// it not done, so that only a wake can end the wait before its time-out.
class ActWhileWaiting {
 public:
  // The thread blocks until the wrapped predicate has run once, and only then performs the action.
  explicit ActWhileWaiting(std::function<void()> act)
      : thread_([this, act = std::move(act)] {
          looked_.wait(false);
          act();
        }) {}
  ~ActWhileWaiting() { thread_.join(); }
  // Wraps the wait's predicate; the FIFO evaluates it under its lock.
  auto Watching(std::function<bool(int32_t)> done) {
    // Because the FIFO runs the predicate under its lock, the action's own call into the FIFO has
    // to wait until the waiter releases that lock to sleep, so the wake cannot come before the
    // wait.
    return [this, done = std::move(done)](int32_t held) {
      looked_ = true;
      looked_.notify_one();
      return done(held);
    };
  }

 private:
  std::atomic<bool> looked_{false};
  std::thread thread_;
};

TEST(ByteFifo, WaitUntilWakesOnWriteAndOnInterrupt) {
  ByteFifo f(100, FifoOverflow::LogAndDrop);
  {
    ActWhileWaiting writer([&] { f.Write("abcd"); });
    const auto t0 = std::chrono::steady_clock::now();
    const auto four = writer.Watching([](int32_t n) { return n >= 4; });
    // The time-out is 20 s but the wait must end in under 10 s, so the write's wake, not the
    // time-out, must have ended it.
    EXPECT_TRUE(f.WaitUntil(std::chrono::seconds(20), four));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  // Not enough data: the wait times out with false.
  EXPECT_FALSE(f.WaitUntil(std::chrono::milliseconds(30), [](int32_t n) { return n >= 50; }));
  {
    ActWhileWaiting stopper([&] { f.Interrupt(); });
    const auto t1 = std::chrono::steady_clock::now();
    const auto fifty = stopper.Watching([](int32_t n) { return n >= 50; });
    // Interrupt ends the wait with false even though the 50-byte condition never held.
    EXPECT_FALSE(f.WaitUntil(std::chrono::seconds(20), fifty));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
  }
  // The interrupted state stays set after the wait has returned.
  EXPECT_TRUE(f.Interrupted());
}

}  // namespace
