#pragma once
// A queue of typed requests for the thread that owns it: any thread posts,
// the owner takes them, all of them or only the kinds it can act on now, and
// may wait for those. A wait that names what it takes returns only for that:
// other requests stay queued, in order, and do not turn the wait into a spin.
//
// Threads: Post from any thread; TryTake, WaitTake and Size from any thread,
// though as a rule only the owner takes. Nothing throws but what moving a
// request or allocating may throw. Requests still queued when the queue goes
// are destroyed with it, so a request that someone waits on must release its
// waiter in its destructor.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

template <typename Request>
class RequestQueue {
 public:
  using Clock = std::chrono::steady_clock;

  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  void Post(Request request) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(std::move(request));
    }
    posted_.notify_all();
  }

  // The oldest request that `accepts` takes, or nothing.
  template <typename Accepts>
  std::optional<Request> TryTake(Accepts accepts) {
    std::lock_guard<std::mutex> g(mutex_);
    return takeLocked(accepts);
  }
  std::optional<Request> TryTake() {
    return TryTake([](const Request&) { return true; });
  }

  // Waits until a request that `accepts` takes is queued, or `deadline`.
  template <typename Accepts>
  std::optional<Request> WaitTakeUntil(Clock::time_point deadline, Accepts accepts) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Request> taken;
    posted_.wait_until(lock, deadline, [&] {
      taken = takeLocked(accepts);
      return taken.has_value();
    });
    return taken;
  }
  template <typename Accepts>
  std::optional<Request> WaitTake(Clock::duration timeout, Accepts accepts) {
    return WaitTakeUntil(Clock::now() + timeout, accepts);
  }

  // Waits until a request that `accepts` takes is queued, or `deadline`;
  // takes nothing. True when one is queued.
  template <typename Accepts>
  bool WaitQueuedUntil(Clock::time_point deadline, Accepts accepts) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_until(lock, deadline, [&] {
      for (const auto& r : requests_)
        if (accepts(r)) return true;
      return false;
    });
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_.size();
  }

 private:
  template <typename Accepts>
  std::optional<Request> takeLocked(Accepts& accepts) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (!accepts(std::as_const(*it))) continue;
      std::optional<Request> taken(std::move(*it));
      requests_.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Request> requests_;
};

// For a queue of a std::variant: accepts the requests of the kinds named,
// as in queue.WaitTake(timeout, OfKind<Stop, Suspend>{}).
template <typename... Kinds>
struct OfKind {
  template <typename... Alternatives>
  bool operator()(const std::variant<Alternatives...>& request) const {
    return (std::holds_alternative<Kinds>(request) || ...);
  }
};
