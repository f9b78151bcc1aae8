#include "platform/net/MainThreadDelivery.h"

#include <exception>

#include "platform/thread/MainLoop.h"

void MainThreadDelivery::Offer(const uint8_t* data, size_t size) {
  auto& loop = MainLoop::Instance();
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (ended_) return;
    if (queued_ >= MaxQueuedDatagrams || !loop.Running()) {
      ++dropped_;
      return;
    }
    ++queued_;
  }
  // The slot is given back when the task has run or is discarded unrun.
  auto self = shared_from_this();
  std::shared_ptr<void> slot(nullptr, [self](void*) { self->Released(); });
  loop.Queue([self, slot, datagram = std::vector<uint8_t>(data, data + size)] {
    self->Deliver(datagram);
  });
}

// End runs on the owner's thread, never from the handler, so waiting for the
// handler to leave cannot wait for itself.
void MainThreadDelivery::End() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_ = true;
  idle_.wait(lock, [this] { return !inHandler_; });
}

uint64_t MainThreadDelivery::Dropped() const {
  std::lock_guard<std::mutex> g(mutex_);
  return dropped_;
}

void MainThreadDelivery::Deliver(const std::vector<uint8_t>& datagram) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (ended_) return;
    inHandler_ = true;
  }
  try {
    handler_(datagram.data(), datagram.size());
  } catch (const std::exception&) {
    // A failing handler loses its datagram, never the listener; the handler
    // logs what an operator needs, this layer has no log of its own.
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    inHandler_ = false;
  }
  idle_.notify_all();
}

void MainThreadDelivery::Released() {
  std::lock_guard<std::mutex> g(mutex_);
  --queued_;
}
