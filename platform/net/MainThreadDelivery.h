#pragma once
// The hand-over of one UDP listener's datagrams to the main thread, shared by
// the Linux and Windows listeners: datagrams wait in a queue of their own, at
// most MaxQueuedDatagrams at a time, and one that finds it full is dropped and
// counted, so a listener never waits for the main thread. One main-loop task
// at a time drains the queue: a datagram that comes while one is queued wakes
// nobody, and the main thread takes every datagram held when the task runs,
// one at a time, before it looks at its timers again.
//
// Threads: Offer from the listener thread; End from the owner's thread (never
// from the handler); the handler runs on the main thread. The queued task
// shares the object and may outlive the listener: once ended, a task still
// queued hands nothing on. Nothing throws except std::bad_alloc.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/UdpServer.h"

class MainThreadDelivery : public std::enable_shared_from_this<MainThreadDelivery> {
 public:
  // About a second of the fastest live stream, a fraction of one under a flood.
  static constexpr size_t MaxQueuedDatagrams = 256;

  explicit MainThreadDelivery(DatagramHandler handler) : handler_(std::move(handler)) {}

  // Queues a copy of the datagram, or counts it dropped.
  void Offer(const uint8_t* data, size_t size);
  // After End returns the handler does not run any more.
  void End();
  uint64_t Dropped() const;
  // Main-loop tasks queued so far: fewer than the datagrams when they came
  // while the main thread was busy.
  uint64_t Drains() const;

 private:
  // Main thread: hands on the datagrams held when it starts.
  void Drain();
  // The drain task is gone, run or discarded by a loop that quit: the next
  // one is queued for what came meanwhile, or that is dropped.
  void DrainGone();
  void QueueDrain();

  DatagramHandler handler_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::vector<uint8_t>> queue_;
  // Buffers of handed-on datagrams, kept for the next ones.
  std::vector<std::vector<uint8_t>> spare_;
  bool drainQueued_ = false;
  uint64_t dropped_ = 0;
  uint64_t drains_ = 0;
  bool ended_ = false;
  bool inHandler_ = false;
};
