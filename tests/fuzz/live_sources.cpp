// LiveSources as an editor may leave it in tolvane.ini: the parser takes it
// or names what it refuses, and a list it takes reads back as the same list.
#include <cstdint>
#include <string>

#include "common/LiveSources.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LiveSourcesParse p = ParseLiveSources(text);
  FUZZ_CHECK(p.list.has_value() == p.problem.empty());
  if (!p.list) return 0;
  FUZZ_CHECK(p.list->ranges.size() <= MaxLiveSourceEntries);
  if (p.list->anySender) return 0;
  const LiveSourcesParse again = ParseLiveSources(p.list->Describe());
  FUZZ_CHECK(again.list && *again.list == *p.list);
  return 0;
}
