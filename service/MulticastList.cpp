#include "service/MulticastList.h"

#include <algorithm>
#include <string>

#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "control/ControlProtocol.h"
#include "liveaudio/MulticastChannelReceiver.h"

namespace {

// Terminate, wait, clear the entry's reference, release: in this order.
void StopReceiver(MulticastList::Entry& rec) {
  rec.receiver->Terminate();
  rec.receiver->WaitFor();
  std::unique_ptr<Thread> receiver = std::move(rec.receiver);
  receiver.reset();
}

}  // namespace

MulticastList::~MulticastList() {
  StopAll(false);
}

void MulticastList::Record(const MulticastRequest& request) {
  std::lock_guard<std::mutex> g(lock_);
  Entry* rec = nullptr;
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
  bool start = request.command == "START";
  if (start && !rec->active) {
    const auto live =
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& r) { return r.active; });
    if (live >= MaxChannels) {
      // Each channel is a thread and a socket: a server gone wrong must not
      // be able to start them without end.
      LogLine("Multicast channel refused, " + std::to_string(MaxChannels) +
              " channels are live already: " + LogSafe(request.address) +
              " Port: " + std::to_string(request.port));
      start = false;
    }
  }
  rec->ttl = 0;
  rec->volume = request.volume;
  rec->priority = request.priority;
  rec->active = start;
  rec->updated = true;
}

void MulticastList::Manage() {
  std::lock_guard<std::mutex> g(lock_);
  long running = std::count_if(entries_.begin(), entries_.end(),
                               [](const Entry& r) { return r.receiver != nullptr; });
  for (auto& rec : entries_) {
    if (!rec.updated) continue;
    if (rec.active && !rec.receiver) {
      // A channel switched off in the same turn may still run further down
      // the list; this one starts on a later turn instead.
      if (running >= MaxChannels) continue;
      ++running;
      rec.receiver = MulticastChannelReceiver::Create(rec.address, rec.port, sources_);
    } else if (!rec.active && rec.receiver) {
      StopReceiver(rec);
      --running;
    }
  }
  ServiceStatus().MulticastChannels(static_cast<int>(running));
}

void MulticastList::StopAll(bool logged) {
  std::lock_guard<std::mutex> g(lock_);
  if (logged && entries_.empty()) return;
  if (logged) LogLine("Stopping multicast threads");
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& rec = entries_[i];
    if (!rec.receiver) continue;
    if (logged) LogLine("Stopping multicast thread[" + std::to_string(i) + "]");
    StopReceiver(rec);
  }
  entries_.clear();
  ServiceStatus().MulticastChannels(0);
  if (logged) LogLine("Multicast threads stopped");
}
