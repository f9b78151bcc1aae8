#pragma once
// The LiveSources setting: which senders may play live audio on this client.
// Absent, empty or "any": every sender, as always. "server": the control
// server's addresses. Otherwise a comma-separated list of IPv4 addresses and
// prefixes (10.1.2.3, 10.1.0.0/16), optionally with "server" among them.
//
// Threads: plain values and functions, no shared state. Nothing throws
// except std::bad_alloc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 prefix; addresses in host byte order (10.0.0.1 is 0x0A000001).
struct AddressRange {
  uint32_t network = 0;
  int prefixLength = 32;

  uint32_t Mask() const { return prefixLength == 0 ? 0 : ~uint32_t(0) << (32 - prefixLength); }
  bool Contains(uint32_t address) const { return (address & Mask()) == network; }
  bool SingleAddress() const { return prefixLength == 32; }
  bool operator==(const AddressRange&) const = default;
};

struct LiveSourceList {
  bool anySender = true;  // every sender; nothing else below counts
  bool server = false;    // the control server's addresses
  std::vector<AddressRange> ranges;

  // As the start-up line names it: "any sender" or "server, 10.1.0.0/16".
  std::string Describe() const;
  bool operator==(const LiveSourceList&) const = default;
};

// More entries than a site would name: a list this long is a pasted mistake.
constexpr std::size_t MaxLiveSourceEntries = 64;

struct LiveSourcesParse {
  std::optional<LiveSourceList> list;  // none when the text is refused
  std::string problem;                 // why, naming the offending entry
};

LiveSourcesParse ParseLiveSources(std::string_view text);

// Dotted decimal, four parts of 0 to 255 without leading zeros (which some
// tools read as octal); nothing else.
std::optional<uint32_t> ParseIPv4Address(std::string_view text);
std::string FormatIPv4(uint32_t address);
