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
#include "service/MulticastList.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  MulticastMemory memory;
  MulticastRequest model;
  int logged = 0;
  const auto log = [&](const std::string&) { ++logged; };
  MulticastList list;
  while (in.remaining_bytes() > 0) {
    const std::string payload = in.ConsumeRandomLengthString(200);
    const int before = logged;
    const MulticastRequest& got = memory.Take(payload, log);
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
    FUZZ_CHECK(got.command == model.command && got.address == model.address &&
               got.port == model.port && got.volume == model.volume &&
               got.priority == model.priority);
    FUZZ_CHECK(logged - before == complaints);
    // Many distinct channels from little input: the port walks on.
    MulticastRequest request = got;
    request.port += in.ConsumeIntegralInRange<int32_t>(0, 400);
    list.Record(request);
  }
  const long active = list.Inspect([](const auto& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const auto& r) { return r.active; });
  });
  FUZZ_CHECK(active <= MulticastList::MaxChannels);
  return 0;
}
