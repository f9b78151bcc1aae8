#pragma once
// The byte FIFO between a datagram receiver (one writer thread) and an audio
// engine (one reader thread): a fixed ring allocated once, whole payloads in,
// any number of bytes out. Its two users differ only in what a write that
// does not fit does, so that is chosen when the FIFO is made.
//
// Threads: one writer and one reader at the same time, plus the owner. Every
// operation takes the FIFO's lock for the length of one bounded copy, so it
// takes effect as a whole with respect to the other thread; nothing waits for
// data or space except the explicit waits. Nothing allocates after the
// constructor. A write that does not fit throws FifoOverflowError under
// FifoOverflow::Throw; nothing else throws (the constructor may throw
// std::bad_alloc).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

class FifoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FifoOverflowError : public FifoError {
 public:
  using FifoError::FifoError;
};

// What a write that does not fit does; either way the FIFO is left as it was.
enum class FifoOverflow {
  Throw,       // FifoOverflowError: the writer decides what is lost
  LogAndDrop,  // one log line, and the write is dropped: a flood never ends a receiver
};

class LogRateLimit;

class ByteFifo {
 public:
  ByteFifo(int32_t capacity, FifoOverflow overflow);
  ByteFifo(const ByteFifo&) = delete;
  ByteFifo& operator=(const ByteFifo&) = delete;

  // Stores all `size` bytes, or none: true when they are in (a size of 0 or
  // less stores nothing and counts as stored); a write that does not fit
  // returns false or throws, as the overflow policy says.
  bool WriteBuffer(const void* data, int32_t size);
  bool Write(const std::string& data);

  // The overflow line of LogAndDrop goes through `lines` (owned by the
  // caller, outliving the FIFO) instead of straight to the log. Set before use.
  void SetOverflowLines(LogRateLimit* lines) { overflowLines_ = lines; }

  void Clear();
  int32_t ReadBuffer(void* dest, int32_t size);
  int32_t PeekBuffer(void* dest, int32_t size);
  void DataUsed(int32_t size);
  std::string Peek(int32_t size);
  std::string Read(int32_t size);

  int32_t DataLength() const;
  int32_t Capacity() const { return capacity_; }
  int32_t FreeSpace() const;

  // Waits until done(DataLength) holds, Interrupt has been called, or the
  // time-out passes; done is evaluated under the FIFO's lock after every
  // write and wake-up, so it must be quick and must not touch the FIFO.
  // Returns done's last answer.
  template <class Pred>
  bool WaitUntil(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return interrupted_ || done(length_); });
    return done(length_);
  }
  // Like WaitUntil, but the time-out only runs while the FIFO holds data: an
  // empty FIFO waits for a write (or Interrupt or Notify) however long it
  // takes, so that an idle waiter costs no wake-ups.
  template <class Pred>
  bool WaitUntilWhileHolding(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return interrupted_ || done(length_); };
    changed_.wait(lock, [&] { return ready() || length_ > 0; });
    changed_.wait_for(lock, timeout, ready);
    return done(length_);
  }
  // Wakes every waiter now and for good: later waits return at once. Used when
  // the owner stops, so that nobody sits out a time-out on a dead stream.
  void Interrupt();
  bool Interrupted() const;
  // Wakes the waiters once, e.g. after a condition outside the FIFO changed.
  void Notify();

 private:
  // Stores the bytes if they fit; false (and no change) otherwise.
  bool TryWrite(const void* data, int32_t size);
  int32_t CopyOut(void* dest, int32_t size, bool remove);

  std::unique_ptr<uint8_t[]> ring_;
  const int32_t capacity_;
  const FifoOverflow overflow_;
  LogRateLimit* overflowLines_ = nullptr;
  int32_t length_ = 0;      // bytes held
  int32_t readIndex_ = 0;   // where the oldest held byte is
  int32_t writeIndex_ = 0;  // where the next write goes

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
};
