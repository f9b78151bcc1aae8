// The LiveSources setting's parser: what it takes, what it refuses and how
// it names the offending entry.
#include <gtest/gtest.h>

#include "common/LiveSources.h"

namespace {

// Parses text that the test expects to be valid. On failure it records a test failure and returns
// 0, so the test can go on.
uint32_t A(const char* text) {
  auto a = ParseIPv4Address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(0);
}

// Describe gives a canonical form. Any blank or "any" text means any sender. server comes first
// and in lower case, entries are joined by ", ", and a /32 prefix is written as a bare address.
TEST(LiveSources, TakesEveryDescribedForm) {
  struct Case {
    const char* text;
    const char* described;
  };
  const Case cases[] = {
      {"", "any sender"},
      {"   ", "any sender"},
      {"any", "any sender"},
      {" ANY ", "any sender"},
      {"server", "server"},
      {"Server", "server"},
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.3, 10.1.0.0/16", "10.1.2.3, 10.1.0.0/16"},
      {"10.1.0.0/16,server", "server, 10.1.0.0/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      // Host bits in a prefix name the network they are in.
      {"10.1.2.3/16", "10.1.0.0/16"},
      // The same sender twice is one sender; an empty entry is no entry.
      {"10.1.2.3,,10.1.2.3,", "10.1.2.3"},
      {"255.255.255.255/32", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    const LiveSourcesParse p = ParseLiveSources(c.text);
    ASSERT_TRUE(p.list) << c.text << ": " << p.problem;
    EXPECT_TRUE(p.problem.empty()) << c.text;
    EXPECT_EQ(p.list->Describe(), c.described) << c.text;
  }
}

// Each refusal quotes the offending entry in single quotes. Text with no comma is one entry, so
// the whole text is quoted. "any" beside other entries is refused.
TEST(LiveSources, RefusesWhatIsNoSenderAndNamesTheEntry) {
  struct Case {
    const char* text;
    const char* named;  // what the problem quotes
  };
  const Case cases[] = {
      {"10.1.2.300", "'10.1.2.300'"},
      {"10.1.2", "'10.1.2'"},
      {"10.1.2.3.4", "'10.1.2.3.4'"},
      {"10.01.2.3", "'10.01.2.3'"},  // leading zero: octal to some tools
      {"10.1.2.3/33", "'10.1.2.3/33'"},
      {"10.1.2.3/", "'10.1.2.3/'"},
      {"10.1.2.3/-1", "'10.1.2.3/-1'"},
      {"server, gateway.example", "'gateway.example'"},
      {"10.1.2.3 10.1.2.4", "'10.1.2.3 10.1.2.4'"},  // commas separate
      {"10.1.2.3; 10.1.2.4", "'10.1.2.3; 10.1.2.4'"},
      {"::1", "'::1'"},
      {"any, 10.1.2.3", "'any'"},
      {"servers", "'servers'"},
      {"1.2.3.4x", "'1.2.3.4x'"},
  };
  for (const Case& c : cases) {
    const LiveSourcesParse p = ParseLiveSources(c.text);
    EXPECT_FALSE(p.list) << c.text;
    EXPECT_NE(p.problem.find(c.named), std::string::npos) << c.text << ": " << p.problem;
  }
}

// The loop builds MaxLiveSourceEntries + 1 distinct addresses, with the last octet running 1 to
// 200 and the third octet advancing every 200 entries. The trailing comma adds only an empty
// entry, which counts for nothing.
TEST(LiveSources, RefusesAListLongerThanASiteWouldName) {
  std::string text;
  for (std::size_t i = 0; i <= MaxLiveSourceEntries; ++i)
    text += "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ",";
  EXPECT_FALSE(ParseLiveSources(text).list);
  // The search starts before the final comma, so it finds the comma ending the second-to-last
  // entry. For "a,b," it finds index 1 and leaves "a".
  text.resize(text.rfind(',', text.size() - 2));  // one fewer
  EXPECT_TRUE(ParseLiveSources(text).list);
}

TEST(LiveSources, RangesContainWhatTheySay) {
  const auto p = ParseLiveSources("10.1.0.0/16, 192.168.5.7, 0.0.0.0/0");
  ASSERT_TRUE(p.list);
  ASSERT_EQ(p.list->ranges.size(), 3u);
  const AddressRange& net = p.list->ranges[0];
  EXPECT_TRUE(net.Contains(A("10.1.0.0")));
  EXPECT_TRUE(net.Contains(A("10.1.255.255")));
  EXPECT_FALSE(net.Contains(A("10.2.0.0")));
  EXPECT_FALSE(net.Contains(A("10.0.255.255")));
  const AddressRange& host = p.list->ranges[1];
  EXPECT_TRUE(host.SingleAddress());
  EXPECT_TRUE(host.Contains(A("192.168.5.7")));
  EXPECT_FALSE(host.Contains(A("192.168.5.6")));
  EXPECT_TRUE(p.list->ranges[2].Contains(A("203.0.113.9")));
  EXPECT_FALSE(p.list->anySender);
  EXPECT_FALSE(p.list->server);
}

TEST(LiveSources, AddressesReadAndWriteAsDottedDecimal) {
  EXPECT_EQ(A("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(FormatIPv4(0xC0A80507u), "192.168.5.7");
  for (const char* bad : {"", "1.2.3.", ".1.2.3", "1..2.3", "256.1.1.1", "1.2.3.4 ", "a.b.c.d"})
    EXPECT_FALSE(ParseIPv4Address(bad)) << bad;
}

}  // namespace
