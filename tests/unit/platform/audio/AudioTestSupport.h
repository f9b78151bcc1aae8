#pragma once
// Shared pieces of the audio unit tests: a read function over bytes in
// memory, cut at random sizes, and a fixture that routes devices to a sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/LiveStream.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/ToneAnalysis.h"

// A stream's read function over bytes in memory: hands out `data` in random
// pieces, then the `endValue` (0 ends a stream; so does anything above what
// was asked).
struct MemoryFeed {
  std::vector<uint8_t> data;
  size_t pos = 0;
  std::mt19937 rng{7};
  std::size_t endValue = 0;
  std::atomic<int> calls{0};
  // While `hold` is set, read waits (as a FIFO read does) instead of ending.
  std::mutex lock;
  std::condition_variable cv;
  bool hold = false;
  size_t holdAt = SIZE_MAX;  // hold once this many bytes have been handed out

  void Release() {
    std::lock_guard<std::mutex> g(lock);
    hold = false;
    holdAt = SIZE_MAX;
    cv.notify_all();
  }

  std::size_t Read(uint8_t* buffer, std::size_t length) {
    ++calls;
    std::unique_lock<std::mutex> lk(lock);
    if (pos >= holdAt) hold = true;
    // Like the live FIFO: wait up to a second for data, then give up.
    if (hold) cv.wait_for(lk, std::chrono::seconds(1), [&] { return !hold; });
    if (hold) return 0;
    if (pos >= data.size()) return endValue;
    std::uniform_int_distribution<std::size_t> piece(1, length);
    size_t n = std::min<size_t>({piece(rng), data.size() - pos, holdAt - pos});
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  LiveStream::ReadFunction Reader() {
    return [this](uint8_t* buffer, std::size_t length) { return Read(buffer, length); };
  }
};

// Routes every device opened during the test to `sink` and closes the output
// afterwards.
class AudioSinkTest : public ::testing::Test {
 protected:
  void UseSink(const std::string& sink) { AudioEngine::Instance().SetSinkForTests(sink); }
  void SetUp() override {
    UseSink("memory");
    TakeMemorySinkAudio();
  }
  void TearDown() override {
    output_.reset();
    AudioEngine::Instance().SetSinkForTests("");
  }
  // Opens the output on a device (-1: the default); false with the reason in
  // lastError_ when it does not open.
  bool OpenOutput(int device = -1) {
    output_ = AudioOutput::Open(device, 44100, lastError_);
    return output_ != nullptr;
  }
  void CloseOutput() { output_.reset(); }
  // A stream on the open output, not playing yet; null when none is open.
  std::unique_ptr<LiveStream> MakeStream(MemoryFeed& feed) {
    return LiveStream::Create(feed.Reader(), lastError_);
  }
  // Waits until the stream reports stopped; false on time-out.
  static bool WaitStopped(const LiveStream& s, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return s.State() == StreamState::Stopped; }, timeout);
  }
  std::unique_ptr<AudioOutput> output_;
  AudioError lastError_ = AudioError::None;
  TempDir dir_;
};
