#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "tests/support/Loopback.h"

using namespace std::chrono_literals;

TEST(ControlProtocol, ClassifiesByTheFirstBytesOnly) {
  struct Case {
    std::string payload;
    FrameKind kind;
  } cases[] = {
      {R"(<MULTICAST COMMAND="START">)", FrameKind::MulticastCommand},
      {"<MULTICASTXYZ", FrameKind::MulticastCommand},
      {"<multicast COMMAND=\"START\">", FrameKind::DataFrame},
      {R"(<DATA STATUS="WELCOME">)", FrameKind::DataCommand},
      {"<DATA ", FrameKind::DataCommand},
      {"<DATA", FrameKind::DataFrame},
      {"<DATASTATUS=\"STOP\">", FrameKind::DataFrame},
      {"", FrameKind::DataFrame},
      {std::string("\0\xff<DATA ", 8), FrameKind::DataFrame},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFrame(c.payload), c.kind) << c.payload;
}

TEST(ControlProtocol, AttributeValuesFollowTheFirstNameEqualsQuote) {
  struct Case {
    std::string payload, name;
    std::optional<std::string> value;
  } cases[] = {
      {R"(<MULTICAST PORT="5000" VOLUME="3">)", "PORT", "5000"},
      {R"(<MULTICAST PORT="5000" PORT="6000">)", "PORT", "5000"},
      {R"(<MULTICAST PORT="">)", "PORT", ""},
      {R"(<MULTICAST PORT="5000)", "PORT", std::nullopt},
      {R"(<MULTICAST PORT=5000>)", "PORT", std::nullopt},
      {R"(<MULTICAST port="5000">)", "PORT", std::nullopt},
      {R"(<MULTICAST XPORT="7">)", "PORT", "7"},
      {R"(<DATA STATUS="AUDIOFILE" FILENAME="a b.mp3" FILESIZE="12">)", "FILENAME", "a b.mp3"},
      {R"(<DATA STATUS="AUDIOFILE" FILENAME="a.mp3" FILESIZE="12">)", "FILESIZE", "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeValue(c.payload, c.name), c.value) << c.payload << " / " << c.name;
  }
}

TEST(ControlProtocol, CommandWordIsTheFirstQuotedValue) {
  struct Case {
    std::string payload;
    std::optional<std::string> word;
  } cases[] = {
      {R"(<DATA STATUS="WELCOME">)", "WELCOME"},
      {R"(<DATA RESPONSE="STOP">)", "STOP"},
      {R"(<DATA STATUS="AUDIOFILE" FILENAME="x.mp3">)", "AUDIOFILE"},
      {R"(<DATA STATUS="">)", std::nullopt},
      {R"(<DATA STATUS="TEXT)", std::nullopt},
      {"<DATA nothing>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandWord(c.payload), c.word) << c.payload;
  EXPECT_TRUE(EndsTransfer(R"(<DATA X="1" STATUS="TEXT">)"));
  EXPECT_TRUE(EndsTransfer(R"(<DATA STATUS=")"));
  EXPECT_FALSE(EndsTransfer(R"(<DATA RESPONSE="TEXT">)"));
  EXPECT_FALSE(EndsTransfer(R"(<DATA STATUS=TEXT>)"));
}

TEST(ControlProtocol, ParsesSigned32BitDecimalOnly) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"5000", true, 5000},
      {"-5", true, -5},
      {"+7", true, 7},
      {"70000", true, 70000},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"17a", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"+-1", false, 0},
      {"+", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(ParseInt32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ControlProtocol, IdentityForPC01Is22Bytes) {
  const std::string id = IdentityPayload("PC01");
  EXPECT_EQ(id, R"(<DATA CLIENTID="PC01">)");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(FileFoundAnswer.size(), 28u);
  EXPECT_EQ(FileNotFoundAnswer.size(), 32u);
  EXPECT_EQ(KeepAlivePayload.size(), 20u);
}

TEST(ControlProtocol, OnlyNamesThatStayInTheSoundsFolderOnBothEditionsAreAccepted) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"chime", true},
      {"x.mp3", true},
      {"a b.wav", true},
      {"..x", true},
      {"a..b.mp3", true},
      {" lead.mp3", true},
      {"\xc3\xa9t\xc3\xa9.mp3", true},
      // Device-like names that Windows stores as plain files.
      {"CONSOLE.mp3", true},
      {"com10.wav", true},
      {"LPT.wav", true},
      {"xcon.mp3", true},
      {"nul_.mp3", true},
      {"com\xc2\xb4.wav", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.mp3", false},
      {"a/b.mp3", false},
      {"/etc/passwd", false},
      {"..\\x.mp3", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      // Drive letters and UNC prefixes.
      {"C:x.mp3", false},
      {"C:\\Windows\\win.ini", false},
      {"\\\\server\\share\\x.mp3", false},
      {"\\\\?\\C:\\x.mp3", false},
      {"//server/share/x.mp3", false},
      // Alternate data streams.
      {"x.mp3:y", false},
      {"x.mp3::$DATA", false},
      // Trailing dots and spaces, which Windows drops.
      {"x..", false},
      {"x.mp3.", false},
      {"x.mp3 ", false},
      {"x.mp3. .", false},
      {"...", false},
      {" ", false},
      // Device names in any case, with or without an extension.
      {"CON", false},
      {"con", false},
      {"Prn.wav", false},
      {"aux.mp3", false},
      {"NUL.tar.mp3", false},
      {"nul .mp3", false},
      {"COM1", false},
      {"com9.wav", false},
      {"COM0.mp3", false},
      {"lpt1", false},
      {"LpT9.mp3", false},
      {"CONIN$", false},
      {"conout$.wav", false},
      {"COM\xc2\xb9.mp3", false},
      {"lpt\xc2\xb3", false},
      // Characters Windows keeps out of names; control characters.
      {"*.mp3", false},
      {"x?.mp3", false},
      {"a<b.mp3", false},
      {"a>b.mp3", false},
      {"a|b.mp3", false},
      {"a\"b.mp3", false},
      {"a\tb.mp3", false},
      {"x.mp3\n", false},
      {"\x1f.mp3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPlainFileName(c.name), c.accepted) << '"' << c.name << '"';
}

TEST(ControlProtocol, MulticastValuesKeepTheLastValueAndLogBadNumbers) {
  struct Step {
    std::string payload;
    MulticastRequest expect;
    std::vector<std::string> logged;
  } steps[] = {
      {R"(<MULTICAST COMMAND="START" ADDRESS="239.1.2.3" PORT="5000" VOLUME="80" PRIORITY="2">)",
       {"START", "239.1.2.3", 5000, 80, 2},
       {}},
      // VOLUME missing: the previous one stays.
      {R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.2.3" PORT="5000" PRIORITY="3">)",
       {"STOP", "239.1.2.3", 5000, 80, 3},
       {}},
      {R"(<MULTICAST PORT="17a">)",
       {"STOP", "239.1.2.3", -1, 80, 3},
       {R"(Invalid port received: <MULTICAST PORT="17a">)"}},
      {R"(<MULTICAST COMMAND="" PORT="70000" VOLUME="" PRIORITY="x">)",
       {"", "239.1.2.3", 70000, -1, -1},
       {R"(Invalid volume received: <MULTICAST COMMAND="" PORT="70000" VOLUME="" PRIORITY="x">)",
        R"(Invalid priority received: <MULTICAST COMMAND="" PORT="70000" VOLUME="" PRIORITY="x">)"}},
      // No closing quote: the attribute counts as missing.
      {R"(<MULTICAST ADDRESS="10.0.0.1" PORT="-5)", {"", "10.0.0.1", 70000, -1, -1}, {}},
  };
  MulticastMemory memory;
  EXPECT_EQ(memory.Last().port, 0);
  EXPECT_EQ(memory.Last().command, "");
  for (const auto& s : steps) {
    std::vector<std::string> logged;
    const auto& r = memory.Take(s.payload, [&](const std::string& l) { logged.push_back(l); });
    EXPECT_EQ(r.command, s.expect.command) << s.payload;
    EXPECT_EQ(r.address, s.expect.address) << s.payload;
    EXPECT_EQ(r.port, s.expect.port) << s.payload;
    EXPECT_EQ(r.volume, s.expect.volume) << s.payload;
    EXPECT_EQ(r.priority, s.expect.priority) << s.payload;
    EXPECT_EQ(logged, s.logged) << s.payload;
  }
}

using Pair = LoopbackPair;

TEST(ControlProtocol, FramesGoOnTheWireWithABigEndianLength) {
  Pair p;
  std::mutex lock;
  WriteFrame(p.client, lock, KeepAlivePayload);
  std::string wire(24, '\0');
  p.server.ReadBytes(wire.data(), wire.size());
  EXPECT_EQ(wire, std::string("\x00\x00\x00\x14", 4) + R"(<DATA STATUS="PING">)");

  // Empty and multi-megabyte payloads arrive whole.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto writer = std::async(std::launch::async, [&] {
    WriteFrame(p.server, lock, "");
    WriteFrame(p.server, lock, big);
  });
  std::string payload = "stale";
  ReadFrame(p.client, payload);
  EXPECT_EQ(payload, "");
  ReadFrame(p.client, payload);
  EXPECT_EQ(payload, big);
  writer.get();
}

TEST(ControlProtocol, RefusesNegativeAndOversizedLengthsWithoutAllocating) {
  struct Case {
    std::string head;
    std::string message;
  } cases[] = {
      {std::string("\xff\xff\xff\xfe", 4), "Invalid frame length received: -2"},
      {std::string("\x80\x00\x00\x00", 4), "Invalid frame length received: -2147483648"},
      {std::string("\x7f\xff\xff\xff", 4), "Invalid frame length received: 2147483647"},
      {std::string("\x04\x00\x00\x01", 4), "Invalid frame length received: 67108865"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.server.WriteBuffer(c.head.data(), c.head.size());
    std::string payload;
    try {
      ReadFrame(p.client, payload);
      ADD_FAILURE() << c.message;
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_LT(payload.capacity(), 1024u);
  }
  // The largest allowed length with a few bytes behind it: the reader waits
  // for the rest holding no more than one slice.
  Pair p;
  std::string head(
      "\x04\x00\x00\x00"
      "abc",
      7);
  p.server.WriteBuffer(head.data(), head.size());
  p.server.Disconnect(true);
  std::string payload;
  EXPECT_THROW(ReadFrame(p.client, payload), TcpClosedError);
  EXPECT_LE(payload.capacity(), 2u * 1024 * 1024);
}
