#pragma once
// Who may make this client speak: the LiveSources list in force, the control
// server's addresses it may name, and the refused traffic. One object for the
// process, shared by every live-audio receiver; each receiver checks its
// senders through a LiveSenderGate of its own.
//
// Threads: SetList and SetServerAddresses from one thread (the service
// thread); Current, Generation and SourceSpecificSenders from any; the
// change callbacks run on the thread that made the change, under a mutex that
// Watch's handle also takes, so a handle that is gone is never called.
// Nothing throws except std::bad_alloc.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/LiveSources.h"
#include "liveaudio/RejectedSenders.h"
#include "platform/net/UdpServer.h"

class LiveSourcePolicy {
 public:
  // What a receiver checks a sender against: one immutable snapshot.
  struct Rules {
    bool anySender = true;
    std::vector<AddressRange> ranges;  // the list's, and the server's as /32
    // The senders to join multicast groups for; empty: join for any sender
    // (the list has prefixes, is any, or names a server not yet resolved).
    std::vector<uint32_t> sourceSpecific;
    bool Admits(uint32_t sender) const;
  };

  explicit LiveSourcePolicy(RejectedSenders::Sink sink = {});

  // Both return true when the rules changed.
  bool SetList(const LiveSourceList& list);
  bool SetServerAddresses(std::vector<uint32_t> addresses);

  std::shared_ptr<const Rules> Current() const;
  // Rises with every change, so a gate re-reads Current only then.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  std::vector<uint32_t> SourceSpecificSenders() const { return Current()->sourceSpecific; }

  RejectedSenders& Rejected() { return rejected_; }

  // Runs `changed` after every change of the rules until the handle goes.
  class WatchHandle;
  std::unique_ptr<WatchHandle> Watch(std::function<void()> changed);

  // A socket that hears other programs' groups: said once for the process.
  void NoteOwnGroupsOnlyRefused();

 private:
  void Rebuild();

  mutable std::mutex mutex_;
  LiveSourceList list_;
  std::vector<uint32_t> server_;
  std::shared_ptr<const Rules> rules_;
  std::atomic<uint64_t> generation_{0};
  RejectedSenders rejected_;
  std::mutex watchMutex_;  // held while callbacks run and while a handle goes
  std::list<std::function<void()>> watchers_;
  std::atomic<bool> ownGroupsRefusedNoted_{false};
};

class LiveSourcePolicy::WatchHandle {
 public:
  WatchHandle(LiveSourcePolicy& policy, std::list<std::function<void()>>::iterator it)
      : policy_(policy), it_(it) {}
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

 private:
  LiveSourcePolicy& policy_;
  std::list<std::function<void()>>::iterator it_;
};

// One receiver's view of the policy: checks each sender against the rules it
// last took, taking new ones when the generation moved, and counts refusals.
//
// Threads: Admit from the receiver's listener thread only.
class LiveSenderGate {
 public:
  explicit LiveSenderGate(std::shared_ptr<LiveSourcePolicy> policy);
  bool Admit(uint32_t sender);

 private:
  std::shared_ptr<LiveSourcePolicy> policy_;
  std::shared_ptr<const LiveSourcePolicy::Rules> rules_;
  uint64_t generation_ = ~uint64_t(0);
};

// The sender check a receiver gives its socket; none (every sender) without a policy.
SenderCheck LiveSenderCheck(const std::shared_ptr<LiveSourcePolicy>& policy);
