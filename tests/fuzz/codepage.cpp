// The Windows-1252 codec: every byte string survives the trip to UTF-8 and
// back, and text that converts without a '?' was well-formed UTF-8 of exactly
// those characters (no overlong form slips a '/' or a '.' through).
#include "platform/system/CodePage.h"

#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(Utf8ToWin1252(Win1252ToUtf8(bytes)) == bytes);
  const std::string narrow = Utf8ToWin1252(bytes);
  FUZZ_CHECK(narrow.size() <= bytes.size());
  if (narrow.find('?') == std::string::npos) FUZZ_CHECK(Win1252ToUtf8(narrow) == bytes);
  return 0;
}
