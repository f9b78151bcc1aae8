#pragma once
// The multicast request list: what the server asked for, one entry per
// (address, port), and the receiver running for each active entry.
//
// Threads: Record runs on the command session's thread; Manage, StopAll and
// the snapshot accessors on the service thread (tests: any one thread). The
// list and every field of its entries are guarded by one lock; Manage and
// StopAll hold it for their whole run, waits for receivers included
// (receivers never take it). An error creating a receiver (std::bad_alloc,
// std::system_error) reaches the caller of Manage.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Thread;
class LiveSourcePolicy;
struct MulticastRequest;

class MulticastList {
 public:
  // Channels live at once; a START beyond them is refused (logged) and leaves
  // its entry inactive.
  static constexpr long MaxChannels = 256;

  struct Entry {
    std::string command;
    std::string address;
    int32_t port = 0;
    int32_t ttl = 0;
    int32_t volume = 0;
    int32_t priority = 0;
    bool active = false;
    bool updated = false;
    std::unique_ptr<Thread> receiver;  // the running receiver of this entry
  };

  // `sources`: who may be heard on the channels; none hears every sender.
  explicit MulticastList(std::shared_ptr<LiveSourcePolicy> sources = nullptr)
      : sources_(std::move(sources)) {}
  MulticastList(const MulticastList&) = delete;
  MulticastList& operator=(const MulticastList&) = delete;
  ~MulticastList();  // stops every receiver, unlogged

  // Finds or appends the (address, port) entry and stores the request; a
  // START for an inactive entry while MaxChannels are active is refused.
  void Record(const MulticastRequest& request);

  // Starts a receiver for every updated active entry without one; stops the
  // receiver of every updated inactive entry. Logs nothing.
  void Manage();

  // Stops every receiver and empties the list. With `logged` (service exit) it
  // writes "Stopping multicast threads", one "Stopping multicast thread[i]" per
  // running receiver and "Multicast threads stopped" - nothing for an empty list.
  void StopAll(bool logged);

  // Runs `fn` on the entries under the lock (for tests and reports).
  template <class F>
  auto Inspect(F fn) const {
    std::lock_guard<std::mutex> g(lock_);
    return fn(entries_);
  }

 private:
  std::shared_ptr<LiveSourcePolicy> sources_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};
