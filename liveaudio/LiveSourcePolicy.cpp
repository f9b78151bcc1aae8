/*
 * Keeps the sender list and the server's addresses under mutex_ and, when either changes in a way
 * that matters, builds a new immutable Rules snapshot, replaces rules_, bumps generation_ and
 * calls every watcher. A LiveSenderGate keeps its own snapshot and asks Current for a new one only
 * when Generation differs from the one it last saw.
 */
#include "liveaudio/LiveSourcePolicy.h"

#include <algorithm>

#include "common/ServiceLog.h"

bool LiveSourcePolicy::Rules::Admits(uint32_t sender) const {
  if (anySender) return true;
  for (const auto& r : ranges)
    if (r.Contains(sender)) return true;
  return false;
}

LiveSourcePolicy::LiveSourcePolicy(RejectedSenders::Sink sink)
    : rules_(std::make_shared<Rules>()), rejected_(std::move(sink)) {}

bool LiveSourcePolicy::SetList(const LiveSourceList& list) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (list == list_) return false;
    list_ = list;
  }
  Rebuild();
  return true;
}

bool LiveSourcePolicy::SetServerAddresses(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  // Sorting and dropping repeats makes the same set, in any order or with duplicates, compare
  // equal and cause no rebuild.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (addresses == server_) return false;
    server_ = std::move(addresses);
    // The server's addresses matter only to a list that names it.
    if (list_.anySender || !list_.server) return false;
  }
  Rebuild();
  return true;
}

void LiveSourcePolicy::Rebuild() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto rules = std::make_shared<Rules>();
    rules->anySender = list_.anySender;
    if (!list_.anySender) {
      rules->ranges = list_.ranges;
      if (list_.server)
        for (uint32_t a : server_) rules->ranges.push_back({a, 32});
      // Source-specific joins only when every allowed sender is known by its address.
      const bool singles = std::all_of(rules->ranges.begin(), rules->ranges.end(),
                                       [](const AddressRange& r) { return r.SingleAddress(); });
      // No source-specific list is built while an allowed server has no known address yet; each
      // address is added only once.
      if (singles && !(list_.server && server_.empty()))
        for (const auto& r : rules->ranges)
          if (std::find(rules->sourceSpecific.begin(), rules->sourceSpecific.end(), r.network) ==
              rules->sourceSpecific.end())
            rules->sourceSpecific.push_back(r.network);
    }
    rules_ = std::move(rules);
    // Bumped under the same lock that replaces rules_, so a gate that sees the new number gets
    // this snapshot or a newer one from Current.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Watchers run after mutex_ is released, so a watcher may call Current; watchMutex_ keeps the
  // list fixed while they run.
  std::lock_guard<std::mutex> w(watchMutex_);
  for (auto& changed : watchers_) changed();
}

std::shared_ptr<const LiveSourcePolicy::Rules> LiveSourcePolicy::Current() const {
  std::lock_guard<std::mutex> g(mutex_);
  return rules_;
}

std::unique_ptr<LiveSourcePolicy::WatchHandle> LiveSourcePolicy::Watch(
    std::function<void()> changed) {
  std::lock_guard<std::mutex> w(watchMutex_);
  watchers_.push_back(std::move(changed));
  return std::make_unique<WatchHandle>(*this, std::prev(watchers_.end()));
}

LiveSourcePolicy::WatchHandle::~WatchHandle() {
  std::lock_guard<std::mutex> w(policy_.watchMutex_);
  policy_.watchers_.erase(it_);
}

void LiveSourcePolicy::NoteOwnGroupsOnlyRefused() {
  // exchange returns the previous flag, so only the first call logs.
  if (ownGroupsRefusedNoted_.exchange(true)) return;
  LogLine(
      "Live audio sockets may hear multicast groups that other programs joined: the system "
      "refused IP_MULTICAST_ALL");
}

LiveSenderGate::LiveSenderGate(std::shared_ptr<LiveSourcePolicy> policy)
    : policy_(std::move(policy)) {}

bool LiveSenderGate::Admit(uint32_t sender) {
  const uint64_t generation = policy_->Generation();
  if (generation != generation_) {
    rules_ = policy_->Current();
    generation_ = generation;
  }
  if (rules_->Admits(sender)) return true;
  policy_->Rejected().Count(sender);
  return false;
}

SenderCheck LiveSenderCheck(const std::shared_ptr<LiveSourcePolicy>& policy) {
  if (!policy) return {};
  auto gate = std::make_shared<LiveSenderGate>(policy);
  // Every copy of the returned function shares one gate and so keeps its cached snapshot between
  // calls.
  return [gate](uint32_t sender) { return gate->Admit(sender); };
}
