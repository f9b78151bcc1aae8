#include "platform/system/IniFile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "platform/system/AtomicFile.h"
#include "platform/system/FileContent.h"

namespace {
// Stray CRs (a file that went through two line-ending conversions) are blanks.
constexpr const char* kBlanks = " \t\r";

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Key and section names are ASCII; letter case does not count.
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool IniFile::Load(const std::string& path) {
  lines_.clear();
  // Read by the system's own file layer: nothing put in the file's place (a
  // FIFO) can block the reader, and on Windows the name is taken as UTF-8.
  const auto text = ReadRegularFile(path, std::numeric_limits<std::size_t>::max());
  if (!text) return false;
  Parse(*text);
  return true;
}

void IniFile::Parse(const std::string& text) {
  lines_.clear();
  std::string section;
  // Lines as getline splits them (no empty line after a final newline),
  // without a stream: the settings are parsed four times a second.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    while (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line{raw, section, {}, false};
    std::string t = trim(raw);
    if (!t.empty() && t.front() == '[') {
      auto close = t.find(']');
      section = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      line.section = section;
      line.header = true;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      auto eq = t.find('=');
      if (eq != std::string::npos) line.key = trim(t.substr(0, eq));
    }
    lines_.push_back(std::move(line));
  }
}

std::optional<std::string> IniFile::Value(const std::string& section,
                                          const std::string& key) const {
  for (const auto& l : lines_) {
    if (l.header || l.key.empty() || !same(l.section, section) || !same(l.key, key)) continue;
    std::string v = trim(l.raw.substr(l.raw.find('=') + 1));
    // Windows drops one pair of quotes around a value.
    if (v.size() >= 2 &&
        ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

void IniFile::SetValue(const std::string& section, const std::string& key,
                       const std::string& value) {
  std::string raw = key + "=" + value;
  int lastOfSection = -1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto& l = lines_[i];
    if (!same(l.section, section)) continue;
    if (!l.header && same(l.key, key)) {
      l.raw = raw;
      return;
    }
    // New keys go after the section's last non-blank line.
    if (l.header || !trim(l.raw).empty()) lastOfSection = static_cast<int>(i);
  }
  if (lastOfSection < 0) {
    if (!lines_.empty() && !trim(lines_.back().raw).empty())
      lines_.push_back(Line{"", lines_.back().section, {}, false});
    lines_.push_back(Line{"[" + section + "]", section, {}, true});
    lines_.push_back(Line{raw, section, key, false});
    return;
  }
  lines_.insert(lines_.begin() + lastOfSection + 1, Line{raw, section, key, false});
}

std::string IniFile::Text() const {
  std::string out;
  for (const auto& l : lines_) out += l.raw + "\n";
  return out;
}

bool IniFile::Save(const std::string& path) const {
  return WriteFileAtomically(path, Text());
}

std::optional<int32_t> ParseIniInteger(const std::string& text) {
  std::string t = text;
  if (t.empty()) return std::nullopt;
  if (t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    uint64_t v = 0;
    for (std::size_t i = 2; i < t.size(); ++i) {
      char c = t[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}
