#include "platform/net/MainThreadDelivery.h"

#include <exception>

#include "platform/thread/MainLoop.h"

namespace {
// Enough for the datagrams of one drain of a steady stream; a flood's extra
// buffers go back to the heap.
constexpr size_t MaxSpareBuffers = 16;
}  // namespace

void MainThreadDelivery::Offer(const uint8_t* data, size_t size) {
  auto& loop = MainLoop::Instance();
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (ended_) return;
    // The one in the handler counts: it still holds the main thread.
    if (queue_.size() + (inHandler_ ? 1 : 0) >= MaxQueuedDatagrams || !loop.Running()) {
      ++dropped_;
      return;
    }
    std::vector<uint8_t> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(data, data + size);
    queue_.push_back(std::move(copy));
    if (drainQueued_) return;  // the queued task takes this one too
    drainQueued_ = true;
    ++drains_;
  }
  QueueDrain();
}

void MainThreadDelivery::QueueDrain() {
  auto self = shared_from_this();
  // Released when the task has run or is discarded unrun.
  std::shared_ptr<void> gone(nullptr, [self](void*) { self->DrainGone(); });
  MainLoop::Instance().Queue([self, gone] { self->Drain(); });
}

void MainThreadDelivery::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only what is held now: what comes meanwhile waits for the next task, so
  // a steady flood never keeps the main loop from its timers.
  for (size_t left = queue_.size(); left > 0 && !ended_ && !queue_.empty(); --left) {
    std::vector<uint8_t> datagram = std::move(queue_.front());
    queue_.pop_front();
    inHandler_ = true;
    lock.unlock();
    try {
      handler_(datagram.data(), datagram.size());
    } catch (const std::exception&) {
      // A failing handler loses its datagram, never the listener; the handler
      // logs what an operator needs, this layer has no log of its own.
    }
    lock.lock();
    inHandler_ = false;
    if (spare_.size() < MaxSpareBuffers) spare_.push_back(std::move(datagram));
    idle_.notify_all();
  }
}

void MainThreadDelivery::DrainGone() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    drainQueued_ = false;
    if (queue_.empty()) return;
    if (ended_ || !MainLoop::Instance().Running()) {
      // Nobody will take them: a loop that quit drops what waited, as it
      // drops any task it never ran.
      queue_.clear();
      return;
    }
    drainQueued_ = true;
    ++drains_;
  }
  QueueDrain();
}

// End runs on the owner's thread, never from the handler, so waiting for the
// handler to leave cannot wait for itself.
void MainThreadDelivery::End() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_ = true;
  queue_.clear();
  idle_.wait(lock, [this] { return !inHandler_; });
}

uint64_t MainThreadDelivery::Dropped() const {
  std::lock_guard<std::mutex> g(mutex_);
  return dropped_;
}

uint64_t MainThreadDelivery::Drains() const {
  std::lock_guard<std::mutex> g(mutex_);
  return drains_;
}
