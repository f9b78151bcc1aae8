#pragma once
// Shared pieces of the audio unit tests: a read procedure over bytes in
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
#include "platform/audio/bass.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/ToneAnalysis.h"

// A read procedure's user data: hands out `data` in random pieces, then the
// `endValue` (0 ends a stream; so does anything above what was asked).
struct MemoryFeed {
  std::vector<uint8_t> data;
  size_t pos = 0;
  std::mt19937 rng{7};
  DWORD endValue = 0;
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

  static DWORD Read(void* buffer, DWORD length, void* user) {
    auto* f = static_cast<MemoryFeed*>(user);
    ++f->calls;
    std::unique_lock<std::mutex> lk(f->lock);
    if (f->pos >= f->holdAt) f->hold = true;
    // Like the live FIFO: wait up to a second for data, then give up.
    if (f->hold) f->cv.wait_for(lk, std::chrono::seconds(1), [&] { return !f->hold; });
    if (f->hold) return 0;
    if (f->pos >= f->data.size()) return f->endValue;
    std::uniform_int_distribution<DWORD> piece(1, length);
    size_t n = std::min<size_t>({piece(f->rng), f->data.size() - f->pos, f->holdAt - f->pos});
    std::memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return DWORD(n);
  }
  static void Close(void*) {}
  static QWORD Length(void*) { return 0; }
  static BASS_FILEPROCS Procs() { return {Close, Length, Read, nullptr}; }
};

// Routes every device opened during the test to `sink` and frees the library
// afterwards.
class AudioSinkTest : public ::testing::Test {
 protected:
  void UseSink(const std::string& sink) { AudioEngine::Instance().SetSinkForTests(sink); }
  void SetUp() override {
    UseSink("memory");
    TakeMemorySinkAudio();
  }
  void TearDown() override {
    BASS_Free();
    AudioEngine::Instance().SetSinkForTests("");
  }
  // Waits until the stream reports stopped; false on time-out.
  static bool WaitStopped(HSTREAM s, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return BASS_ChannelIsActive(s) == BASS_ACTIVE_STOPPED; }, timeout);
  }
  TempDir dir_;
};
