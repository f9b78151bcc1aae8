#include "service/globalvars.h"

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
  rec->ttl = 0;
  rec->volume = volume;
  rec->priority = priority;
  rec->active = command == "START";
  rec->updated = true;
}
