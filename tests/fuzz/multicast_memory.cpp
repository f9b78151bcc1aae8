// Multicast commands one after another, as one connection sends them: an
// attribute missing from a command keeps its previous value, a number that
// does not convert is -1; recorded in the request list, never more than the
// channel limit is live.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "control/ControlProtocol.h"
#include "platform/thread/Thread.h"
#include "service/globalvars.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TMulticastMemory memory;
  TMulticastRequest model;
  int logged = 0;
  const auto log = [&](const std::string&) { ++logged; };
  {
    std::lock_guard<std::mutex> g(multicastlock);
    multicastlist.clear();
  }
  while (in.remaining_bytes() > 0) {
    const std::string payload = in.ConsumeRandomLengthString(200);
    const int before = logged;
    const TMulticastRequest& got = memory.Take(payload, log);
    int complaints = 0;
    if (auto v = AttributeValue(payload, "COMMAND")) model.command = *v;
    if (auto v = AttributeValue(payload, "ADDRESS")) model.address = *v;
    for (auto [name, field] : {std::pair{"PORT", &model.port}, std::pair{"VOLUME", &model.volume},
                               std::pair{"PRIORITY", &model.priority}}) {
      if (auto v = AttributeValue(payload, name)) {
        if (!ParseInt32(*v, *field)) {
          *field = -1;
          ++complaints;
        }
      }
    }
    FUZZ_CHECK(got.command == model.command && got.address == model.address && got.port == model.port &&
               got.volume == model.volume && got.priority == model.priority);
    FUZZ_CHECK(logged - before == complaints);
    // Many distinct channels from little input: the port walks on.
    RecordMulticastRequest(got.command, got.address, got.port + in.ConsumeIntegralInRange<int32_t>(0, 400),
                           got.volume, got.priority);
  }
  std::lock_guard<std::mutex> g(multicastlock);
  FUZZ_CHECK(std::count_if(multicastlist.begin(), multicastlist.end(), [](const TMulticastRec& r) { return r.active; }) <=
             MaxMulticastChannels);
  multicastlist.clear();
  return 0;
}
