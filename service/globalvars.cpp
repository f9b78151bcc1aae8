#include "service/globalvars.h"

#include "platform/audio/FileOutput.h"
#include "platform/thread/Thread.h"

std::vector<TMulticastRec> multicastlist;
std::mutex multicastlock;
std::unique_ptr<TDXAudioOut> FileOutput;

void RecordMulticastRequest(const std::string& command, const std::string& address, int32_t port,
                            int32_t volume, int32_t priority) {
  std::lock_guard<std::mutex> g(multicastlock);
  TMulticastRec* entry = nullptr;
  for (auto& rec : multicastlist) {
    if (rec.address == address && rec.port == port) {
      entry = &rec;
      break;
    }
  }
  if (!entry) {
    entry = &multicastlist.emplace_back();
    entry->address = address;
    entry->port = port;
  }
  entry->ttl = 0;
  entry->volume = volume;
  entry->priority = priority;
  entry->active = command == "START";
  entry->updated = true;
}
