// The INI reader and writer: values set into any text (as the settings window
// sets them into a file others have edited), written and read again, come
// back as they were set.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/system/IniFile.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
// A name or value an INI line can carry: one line, no NUL, no blanks at its
// ends (the reader trims them), and for names none of the marks that make a
// line a header, a comment or cut it at '='.
std::string Clean(std::string s, bool name) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\0') continue;
    if (name && (c == '=' || c == ']' || c == '[')) continue;
    out += c;
  }
  const auto b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  out = out.substr(b, out.find_last_not_of(" \t") - b + 1);
  if (name && (out.front() == ';' || out.front() == '#')) out.insert(out.begin(), 'k');
  // The reader drops one pair of quotes around a value, as Windows does.
  if (!name && out.size() >= 2 && (out.front() == '"' || out.front() == '\'') &&
      out.back() == out.front())
    out += '.';
  return out;
}

struct NoCase {
  bool operator()(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b) const {
    int c = ::strcasecmp(a.first.c_str(), b.first.c_str());
    return c != 0 ? c < 0 : ::strcasecmp(a.second.c_str(), b.second.c_str()) < 0;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  IniFile file;
  file.Parse(in.ConsumeRandomLengthString(400));
  std::map<std::pair<std::string, std::string>, std::string, NoCase> set;
  while (in.remaining_bytes() > 0) {
    const std::string section = Clean(in.ConsumeRandomLengthString(12), true);
    const std::string key = Clean(in.ConsumeRandomLengthString(12), true);
    const std::string value = Clean(in.ConsumeRandomLengthString(40), false);
    if (key.empty()) continue;
    file.SetValue(section, key, value);
    set[{section, key}] = value;
  }
  IniFile again;
  again.Parse(file.Text());
  for (const auto& [where, value] : set) {
    const auto got = again.Value(where.first, where.second);
    FUZZ_CHECK(got.has_value() && *got == value);
  }
  return 0;
}
