/*
 * Keeps the multicast requests as entries under one lock. Record finds or appends the (address,
 * port) entry and stores the request. Manage starts or stops receivers for updated entries and
 * reports how many run. StopAll, which the destructor also runs, stops every receiver and empties
 * the list. Each method holds the lock for its whole run, waits for receivers included.
 */
#include "service/multicastlist.h"

#include <string>

#include "common/kestlogging.h"
#include "common/servicestatus.h"
#include "control/ControlProtocol.h"
#include "liveaudio/multicastreceivekest.h"

namespace {

// Terminate, wait, clear the entry's reference, release: in this order.
void StopReceiver(TMulticastList::TEntry& rec) {
  rec.mthread->Terminate();
  rec.mthread->WaitFor();
  std::unique_ptr<TThread> receiver = std::move(rec.mthread);
  receiver.reset();
}

}  // namespace

TMulticastList::~TMulticastList() { StopAll(false); }

void TMulticastList::Record(const TMulticastRequest& request) {
  std::lock_guard<std::mutex> g(lock_);
  TEntry* rec = nullptr;
  for (auto& r : entries_) {
    if (r.address == request.address && r.port == request.port) {
      rec = &r;
      break;
    }
  }
  if (!rec) {
    entries_.emplace_back();
    rec = &entries_.back();
    rec->address = request.address;
    rec->port = request.port;
  }
  rec->ttl = 0;
  rec->volume = request.volume;
  rec->priority = request.priority;
  // Any command but START, matched case-sensitively, makes the entry inactive.
  rec->active = request.command == "START";
  rec->updated = true;
}

void TMulticastList::Manage() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& rec : entries_) {
    if (!rec.updated) continue;
    if (rec.active && !rec.mthread) {
      rec.mthread = TMulticastReceiveKest::CreateIt(rec.address, rec.port);
    } else if (!rec.active && rec.mthread) {
      StopReceiver(rec);
    }
  }
  int running = 0;
  for (const auto& rec : entries_) running += rec.mthread ? 1 : 0;
  ServiceStatus().MulticastChannels(running);
}

void TMulticastList::StopAll(bool logged) {
  std::lock_guard<std::mutex> g(lock_);
  // Unlogged, as from the destructor, an empty list is still cleared and zero channels reported;
  // logged, an empty list returns before any status is written.
  if (logged && entries_.empty()) return;
  if (logged) LogLine("Stopping multicast threads");
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& rec = entries_[i];
    if (!rec.mthread) continue;
    if (logged) LogLine("Stopping multicast thread[" + std::to_string(i) + "]");
    StopReceiver(rec);
  }
  entries_.clear();
  ServiceStatus().MulticastChannels(0);
  if (logged) LogLine("Multicast threads stopped");
}
