#pragma once
// The hand-over of one UDP listener's datagrams to the main thread, shared by
// the Linux and Windows listeners: each datagram waits as a task of the main
// loop, at most MaxQueuedDatagrams at a time, and one that finds the queue
// full is dropped and counted, so a listener never waits for the main thread.
//
// Threads: Offer from the listener thread; End from the owner's thread (never
// from the handler); the handler runs on the main thread. The queued tasks
// share the object and may outlive the listener: once ended, a task still
// queued hands nothing on. Nothing throws except std::bad_alloc.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

 private:
  void Deliver(const std::vector<uint8_t>& datagram);
  void Released();

  DatagramHandler handler_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t queued_ = 0;
  uint64_t dropped_ = 0;
  bool ended_ = false;
  bool inHandler_ = false;
};
