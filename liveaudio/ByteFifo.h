#pragma once
// Byte FIFOs between a datagram receiver (one writer thread) and an audio
// engine (one reader thread): a fixed ring allocated once, whole payloads in,
// any number of bytes out.
//
// Threads: one writer and one reader at the same time, plus the owner. Every
// operation takes the FIFO's lock for the length of one bounded copy, so it
// takes effect as a whole with respect to the other thread; nothing waits for
// data or space except the explicit WaitUntil. Nothing allocates after the
// constructor. SpeechFifo::WriteBuffer throws FifoOverflowError on
// a write that does not fit; nothing else throws (the constructor may throw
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

// The ring shared by both FIFO classes; they differ only in what a write that
// does not fit does.
class ByteFifo {
 public:
  explicit ByteFifo(int32_t ACapacity);
  ByteFifo(const ByteFifo&) = delete;
  ByteFifo& operator=(const ByteFifo&) = delete;

  void Clear();
  int32_t ReadBuffer(void* ABuffer, int32_t ASize);
  int32_t PeekBuffer(void* ABuffer, int32_t ASize);
  void DataUsed(int32_t ASize);
  std::string Peek(int32_t ASize);
  std::string Read(int32_t ASize);

  int32_t DataLength() const;
  int32_t Capacity() const { return FCapacity; }
  int32_t GetFreeSpace() const;
  int32_t FreeSpace() const { return GetFreeSpace(); }

  // Waits until done(DataLength) holds, Interrupt has been called, or the
  // time-out passes; done is evaluated under the FIFO's lock after every
  // write and wake-up, so it must be quick and must not touch the FIFO.
  // Returns done's last answer.
  template <class Pred>
  bool WaitUntil(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return interrupted_ || done(FDataLength); });
    return done(FDataLength);
  }
  // Like WaitUntil, but the time-out only runs while the FIFO holds data: an
  // empty FIFO waits for a write (or Interrupt or Notify) however long it
  // takes, so that an idle waiter costs no wake-ups.
  template <class Pred>
  bool WaitUntilWhileHolding(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return interrupted_ || done(FDataLength); };
    changed_.wait(lock, [&] { return ready() || FDataLength > 0; });
    changed_.wait_for(lock, timeout, ready);
    return done(FDataLength);
  }
  // Wakes every waiter now and for good: later waits return at once. Used when
  // the owner stops, so that nobody sits out a time-out on a dead stream.
  void Interrupt();
  bool Interrupted() const;
  // Wakes the waiters once, e.g. after a condition outside the FIFO changed.
  void Notify();

 protected:
  // Stores the bytes if they fit; false (and no change) otherwise.
  bool TryWrite(const void* ABuffer, int32_t ASize);

 private:
  int32_t CopyOut(void* ABuffer, int32_t ASize, bool remove);

  std::unique_ptr<uint8_t[]> FBuffer;
  const int32_t FCapacity;
  int32_t FDataLength = 0;
  int32_t FStartIndex = 0;
  int32_t FWriteIndex = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
};

// Capacity 65535 in use: decoded speech for the RTP output. A write that does
// not fit throws and changes nothing.
class SpeechFifo : public ByteFifo {
 public:
  explicit SpeechFifo(int32_t ACapacity) : ByteFifo(ACapacity) {}
  void WriteBuffer(const void* ABuffer, int32_t ASize);
  void Write(const std::string& AData);
};
