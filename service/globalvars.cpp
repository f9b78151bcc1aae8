/*
 * Holds the process-wide multicast request list with its lock and the shared file-playback output,
 * and records requests into the list. Each (address, port) pair has one entry, found or appended
 * under the lock, and its fields are overwritten by every request. The service thread reads those
 * fields later to start or stop the entry's receiver.
 */
#include "service/globalvars.h"

#include <algorithm>

#include "common/kestlogging.h"
#include "platform/audio/FileOutput.h"
#include "platform/thread/Thread.h"

std::vector<TMulticastRec> multicastlist;
std::mutex multicastlock;
std::unique_ptr<TDXAudioOut> FileOutput;

void RecordMulticastRequest(const std::string& command, const std::string& address, int32_t port,
                            int32_t volume, int32_t priority) {
  std::lock_guard<std::mutex> g(multicastlock);
  TMulticastRec* rec = nullptr;
  for (auto& r : multicastlist) {
    if (r.address == address && r.port == port) {
      rec = &r;
      break;
    }
  }
  if (!rec) {
    multicastlist.emplace_back();
    rec = &multicastlist.back();
    rec->address = address;
    rec->port = port;
  }
  bool start = command == "START";
  if (start && !rec->active) {
    const auto live = std::count_if(multicastlist.begin(), multicastlist.end(),
                                    [](const TMulticastRec& r) { return r.active; });
    // The count covers only entries already active, and this entry is not one of them: with 256
    // live, a 257th START is refused and the entry is stored as inactive.
    if (live >= MaxMulticastChannels) {
      // Each channel is a thread and a socket: a server gone wrong must not
      // be able to start them without end.
      LogLine("Multicast channel refused, " + std::to_string(MaxMulticastChannels) +
              " channels are live already: " + LogSafe(address) + " Port: " + std::to_string(port));
      start = false;
    }
  }
  rec->ttl = 0;
  rec->volume = volume;
  rec->priority = priority;
  rec->active = start;
  rec->updated = true;
}
