// The file that stands in for the registry: whatever keys, names and values
// are written, the next reader gets them back.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>

#include "platform/system/Registry.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
// Orders names with strcasecmp, so two keys or names that differ only in case count as the same
// entry in the model, and the later write stands for both when the file is read back.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using Value = std::variant<std::string, uint32_t>;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process: the environment variable points the registry at a file in the fuzz
  // folder before the first Registry is made, and later inputs reuse the path.
  static const std::string file = [] {
    std::string path = FuzzFolder() + "registry.ini";
    ::setenv("ORDWYN_REGISTRY_FILE", path.c_str(), 1);
    return path;
  }();
  ::unlink(file.c_str());
  FuzzedDataProvider in(data, size);
  // Keys are the program's own; names and values may be anything.
  std::map<std::string, std::map<std::string, Value, NoCase>, NoCase> model;
  while (in.remaining_bytes() > 0) {
    const std::string key = "\\SOFTWARE\\" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
    const std::string name = in.ConsumeRandomLengthString(16);
    // A fresh Registry for each write, so a value can only reach the checks below by going through
    // the file.
    Registry reg;
    reg.OpenKey(key, true);
    if (in.ConsumeBool()) {
      const uint32_t v = in.ConsumeIntegral<uint32_t>();
      reg.WriteDWord(name, v);
      // emplace does nothing when an equal name is already present, so erasing first lets the
      // latest value, its type and its spelling win.
      model[key].erase(name);
      model[key].emplace(name, v);
    } else {
      const std::string v = in.ConsumeRandomLengthString(40);
      reg.WriteString(name, v);
      model[key].erase(name);
      model[key].emplace(name, v);
    }
  }
  for (const auto& [key, values] : model) {
    Registry reg;
    // Opened without creating: each key written above must already exist in the file.
    FUZZ_CHECK(reg.OpenKey(key, false));
    for (const auto& [name, v] : values) {
      FUZZ_CHECK(reg.ValueExists(name));
      if (auto* s = std::get_if<std::string>(&v))
        FUZZ_CHECK(reg.ReadString(name) == *s);
      else
        FUZZ_CHECK(reg.ReadDWord(name) == std::get<uint32_t>(v));
    }
  }
  return 0;
}
