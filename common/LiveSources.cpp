/*
 * Parses and prints the LiveSources setting. The text is split on commas, and each trimmed entry
 * must be "any", "server" or an IPv4 address with an optional prefix length. A range that appears
 * twice is kept once. The first bad entry refuses the whole text, with a message naming it, rather
 * than keeping a partial list.
 */
#include "common/LiveSources.h"

#include <algorithm>
#include <cctype>

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only the text is lower-cased, so word must be given in lower case, and the lengths must match:
// "ANY" matches "any".
bool SameWord(std::string_view s, std::string_view word) {
  return std::equal(s.begin(), s.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// It takes at most three digits, with no leading zero unless the number is just "0", and nothing
// above high. With high 255, "07" and "256" are refused.
std::optional<int> SmallNumber(std::string_view s, int high) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > high) return std::nullopt;
  return v;
}

// Without a slash the prefix stays 32, a single address.
std::optional<AddressRange> ParseRange(std::string_view entry) {
  AddressRange r;
  const auto slash = entry.find('/');
  if (slash != std::string_view::npos) {
    auto length = SmallNumber(entry.substr(slash + 1), 32);
    if (!length) return std::nullopt;
    r.prefixLength = *length;
    entry = entry.substr(0, slash);
  }
  auto address = ParseIPv4Address(entry);
  if (!address) return std::nullopt;
  // Host bits written into a prefix (10.1.2.3/16) mean the network they are in.
  r.network = *address & r.Mask();
  return r;
}

std::string Refused(std::string_view entry) {
  return "'" + std::string(entry) +
         "' is not a sender: give any, server, or IPv4 addresses and prefixes such as "
         "10.1.2.3, 10.1.0.0/16, separated by commas";
}

}  // namespace

std::optional<uint32_t> ParseIPv4Address(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    const bool last = part == 3;
    // There must be exactly three dots: "1.2.3" lacks one in the third part and "1.2.3.4.5" keeps
    // one in the fourth, so both are refused.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto v = SmallNumber(last ? text : text.substr(0, dot), 255);
    if (!v) return std::nullopt;
    address = (address << 8) | uint32_t(*v);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string LiveSourceList::Describe() const {
  if (anySender) return "any sender";
  // anySender hides everything else. A list with neither server nor ranges gives an empty text.
  std::string out = server ? "server" : "";
  for (const auto& r : ranges) {
    if (!out.empty()) out += ", ";
    out += FormatIPv4(r.network);
    if (!r.SingleAddress()) out += "/" + std::to_string(r.prefixLength);
  }
  return out;
}

LiveSourcesParse ParseLiveSources(std::string_view text) {
  LiveSourceList list;
  // This starts false so that a parsed list limits senders; only a default-constructed list says
  // every sender.
  list.anySender = false;
  bool any = false;
  std::size_t entries = 0;
  while (true) {
    const auto comma = text.find(',');
    // substr with npos takes the rest, so the last entry needs no comma. Empty entries, such as
    // ",," or a trailing comma, are skipped and not counted.
    const std::string_view entry = Trimmed(text.substr(0, comma));
    if (!entry.empty()) {
      // Counting comes before classifying, so duplicates and "server" count toward the limit; the
      // 65th non-empty entry refuses the text.
      if (++entries > MaxLiveSourceEntries)
        return {std::nullopt, "more than " + std::to_string(MaxLiveSourceEntries) +
                                  " senders are named; use prefixes such as 10.1.0.0/16"};
      if (SameWord(entry, "any")) {
        any = true;
      } else if (SameWord(entry, "server")) {
        list.server = true;
      } else if (auto range = ParseRange(entry)) {
        if (std::find(list.ranges.begin(), list.ranges.end(), *range) == list.ranges.end())
          list.ranges.push_back(*range);
      } else {
        return {std::nullopt, Refused(entry)};
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // "any" beside a list would make the list mean nothing: a mistake to say, not to guess.
  if (any && entries > 1)
    return {std::nullopt, "'any' stands alone: it lets every sender play, whatever else is named"};
  // Empty text, only commas, or a lone "any" all give the default every-sender list.
  if (entries == 0 || any) return {LiveSourceList{}, {}};
  return {std::move(list), {}};
}
