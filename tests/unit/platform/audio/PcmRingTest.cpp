// The ring between a decoder and a device: once full, the producer waits for
// a refill's worth of room, not for every frame played.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/PcmRing.h"
#include "tests/support/ThreadProbe.h"

namespace {

using namespace std::chrono_literals;

// As the device thread plays: up to `frames` frames, block by block, read in
// place; what was played is added to `into` when given.
size_t Play(PcmRing& ring, size_t frames, std::vector<float>* into = nullptr) {
  size_t played = 0;
  PcmRing::Block block;
  while (played < frames && ring.Front(block)) {
    const size_t n = std::min(frames - played, block.frames);
    if (into)
      into->insert(into->end(), block.samples, block.samples + n * size_t(block.format.channels));
    ring.Consume(n);
    played += n;
  }
  return played;
}

TEST(PcmRing, AFullRingTakesMoreOnlyOnceARefillOfRoomHasPlayed) {
  PcmRing ring(1.0, 0.3);  // at 1000 Hz mono: 1000 frames, refilled 300 at a time
  const PcmFormat f{1000, 1};
  std::vector<float> block(100, 0.5f);
  while (ring.BufferedSeconds() < 1.0) ASSERT_TRUE(ring.Push(f, block.data(), block.size()));
  const double full = ring.BufferedSeconds();
  std::atomic<bool> pushed{false};
  ThreadProbe producing;
  std::thread producer([&] {
    producing.Mark();
    ring.Push(f, block.data(), block.size());
    pushed = true;
  });
  // Full: the producer waits; only a wait shows that it stays put.
  EXPECT_TRUE(producing.WaitBlocked(5s));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pushed);
  const size_t small = size_t((full - 0.75) * 1000);  // room, but less than a refill
  ASSERT_EQ(Play(ring, small), small);
  std::this_thread::sleep_for(100ms);  // a window for a push that should not come
  EXPECT_FALSE(pushed);
  ASSERT_EQ(Play(ring, 100), 100u);  // now 0.65 s held
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_NEAR(ring.BufferedSeconds(), full - double(small) / 1000, 1e-6);  // 100 played, 100 pushed
}

// A producer that reads its input as it comes waits while the ring, full or
// not, has less than a refill of room, and goes on once it has.
TEST(PcmRing, AProducerWaitsForARefillOfRoomWhetherOrNotTheRingIsFull) {
  PcmRing ring(1.0, 0.5);  // at 1000 Hz mono
  const PcmFormat f{1000, 1};
  std::vector<float> block(700, 0.5f);
  EXPECT_TRUE(ring.WaitForRefill());                      // empty: at once
  ASSERT_TRUE(ring.Push(f, block.data(), block.size()));  // 0.7 s: not full
  std::atomic<bool> through{false};
  ThreadProbe producing;
  std::thread producer([&] {
    producing.Mark();
    through = ring.WaitForRefill();
  });
  EXPECT_TRUE(producing.WaitBlocked(5s));
  ASSERT_EQ(Play(ring, 150), 150u);    // 0.55 s held
  std::this_thread::sleep_for(100ms);  // a window for a wake that should not come
  EXPECT_FALSE(through);
  ASSERT_EQ(Play(ring, 50), 50u);  // 0.5 s: a refill of room
  producer.join();
  EXPECT_TRUE(through);
  ASSERT_TRUE(ring.Push(f, block.data(), block.size()));
  std::thread cancelled([&] { EXPECT_FALSE(ring.WaitForRefill()); });
  ring.Cancel();
  cancelled.join();
}

TEST(PcmRing, CancelWakesAWaitingPushAndAWaitForThePlayOut) {
  PcmRing ring(0.1, 0.05);
  const PcmFormat f{1000, 1};
  std::vector<float> block(200, 0.5f);
  ASSERT_TRUE(ring.Push(f, block.data(), block.size()));
  // Both asleep before the cancel: a cancel that came first would be seen
  // without any wake.
  ThreadProbe producing, waiting;
  std::thread producer([&] {
    producing.Mark();
    EXPECT_FALSE(ring.Push(f, block.data(), block.size()));
  });
  std::thread waiter([&] {
    waiting.Mark();
    EXPECT_FALSE(ring.WaitPlayedOut());
  });
  EXPECT_TRUE(producing.WaitBlocked(5s));
  EXPECT_TRUE(waiting.WaitBlocked(5s));
  ring.Cancel();
  producer.join();
  waiter.join();
}

}  // namespace

namespace {

// A block the device has played out comes back to the producer, empty and
// with its room, for the next push: the same storage goes round, and what a
// reused block carries plays exactly as pushed.
TEST(PcmRing, APlayedOutBlockComesBackToTheProducerWithItsRoom) {
  PcmRing ring(1.0);
  const PcmFormat f{1000, 2};
  EXPECT_EQ(ring.TakeSpare().capacity(), 0u);  // nothing played yet
  std::vector<float> first(400, 0.25f);
  const float* storage = first.data();
  ASSERT_TRUE(ring.Push(f, std::move(first)));
  ASSERT_EQ(Play(ring, 150), 150u);
  // Not yet played out: nothing spare.
  EXPECT_EQ(ring.TakeSpare().capacity(), 0u);
  ASSERT_EQ(Play(ring, 200), 50u);
  std::vector<float> spare = ring.TakeSpare();
  EXPECT_TRUE(spare.empty());
  EXPECT_GE(spare.capacity(), 400u);
  EXPECT_EQ(spare.data(), storage);
  EXPECT_EQ(ring.TakeSpare().capacity(), 0u);  // handed out once
  for (int i = 0; i < 300; ++i) spare.push_back(float(i) / 300);
  ASSERT_TRUE(ring.Push(f, std::move(spare)));
  std::vector<float> out;
  ASSERT_EQ(Play(ring, 200, &out), 150u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(out[size_t(i)], float(i) / 300) << i;
}

}  // namespace

namespace {

// The device thread reads the oldest block where the producer put it: what it
// marks played leaves the ring's count, a block played through makes room for
// a waiting producer, and the next block's format shows only once the last
// block of the old one has gone.
TEST(PcmRing, TheOldestBlockIsReadInPlaceAndMarkedPlayedPieceByPiece) {
  PcmRing ring(0.5, 0.2);  // 500 frames at 1000 Hz, refilled 200 at a time
  const PcmFormat stereo{1000, 2}, mono{1000, 1};
  std::vector<float> first(800);
  for (size_t i = 0; i < first.size(); ++i) first[i] = float(i);
  const float* storage = first.data();
  ASSERT_TRUE(ring.Push(stereo, std::move(first)));          // 400 frames
  ASSERT_TRUE(ring.Push(mono, std::vector<float>(100, 1)));  // 100 frames: full
  std::atomic<bool> pushed{false};
  ThreadProbe producing;
  std::thread producer([&] {
    producing.Mark();
    pushed = ring.Push(mono, std::vector<float>(50, 2));
  });
  EXPECT_TRUE(producing.WaitBlocked(5s));

  PcmRing::Block block;
  ASSERT_TRUE(ring.Front(block));
  EXPECT_EQ(block.samples, storage);  // no copy
  EXPECT_EQ(block.frames, 400u);
  EXPECT_EQ(block.format, stereo);
  ring.Consume(150);
  ASSERT_TRUE(ring.Front(block));
  EXPECT_EQ(block.samples, storage + 300);
  EXPECT_EQ(block.frames, 250u);
  EXPECT_EQ(block.samples[0], 300.0f);
  EXPECT_NEAR(ring.BufferedSeconds(), 0.35, 1e-9);
  std::this_thread::sleep_for(100ms);  // less than a refill played: the producer stays put
  EXPECT_FALSE(pushed);

  ring.Consume(1000);  // more than the block holds: the rest of it, no further
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(ring.TakeSpare().data(), storage);
  ASSERT_TRUE(ring.Front(block));
  EXPECT_EQ(block.format, mono);
  EXPECT_EQ(block.frames, 100u);
  EXPECT_NEAR(ring.BufferedSeconds(), 0.15, 1e-9);
  ring.Consume(100);
  ASSERT_TRUE(ring.Front(block));
  EXPECT_EQ(block.frames, 50u);
  EXPECT_EQ(block.samples[0], 2.0f);
  ring.Consume(50);
  EXPECT_FALSE(ring.Front(block));
  EXPECT_EQ(ring.BufferedSeconds(), 0.0);
  // Half a stereo frame is no audio: nothing is queued that Front would
  // offer as an empty block, stalling what comes after it.
  ASSERT_TRUE(ring.Push(stereo, std::vector<float>(1, 0.5f)));
  EXPECT_FALSE(ring.Front(block));
  ASSERT_TRUE(ring.Push(stereo, std::vector<float>(5, 0.5f)));
  ASSERT_TRUE(ring.Front(block));
  EXPECT_EQ(block.frames, 2u);
}

}  // namespace
