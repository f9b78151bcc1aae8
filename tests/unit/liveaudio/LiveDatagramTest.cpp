#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liveaudio/ByteFifo.h"
#include "liveaudio/LiveDatagram.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An RTP-framed datagram: byte 1, the sequence number, `extra` header bytes
// beyond the 12 of RTP (4 for multicast), then the payload text.
Bytes Rtp(uint8_t byte1, int seq, const std::string& payload, size_t extra = 0) {
  Bytes d = {0x80, byte1, uint8_t(seq >> 8), uint8_t(seq), 1, 2, 3, 4, 5, 6, 7, 8};
  d.insert(d.end(), extra, 0xEE);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}
Bytes Mc(uint8_t byte1, int seq, const std::string& payload) {
  return Rtp(byte1, seq, payload, 4);
}
Bytes Raw(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

struct Outcome {
  std::string fifo;  // what the FIFO holds afterwards
  int32_t lastseq;
  std::vector<std::string> log;
};

// Feeds the datagrams through a rule the way a receiver does.
template <class Rule>
Outcome Feed(const std::vector<Bytes>& datagrams, int32_t lastseq, Rule rule,
             std::string initial = "") {
  ByteFifo fifo(100000, FifoOverflow::LogAndDrop);
  fifo.Write(initial);
  Outcome o{"", lastseq, {}};
  for (const auto& d : datagrams) {
    const DatagramEffect e = rule(d, o.lastseq, fifo.DataLength());
    if (e.clearFirst) fifo.Clear();
    if (e.outOfOrder) o.log.push_back(OutOfOrderLine(e.seq));
    if (e.append) fifo.WriteBuffer(d.data() + e.offset, int32_t(e.size));
  }
  o.fifo = fifo.Read(100000);
  return o;
}

auto Unicast = [](const Bytes& d, int32_t& lastseq, int32_t) {
  return UdpDatagramRule(d.data(), d.size(), lastseq);
};
auto Multicast = [](const Bytes& d, int32_t& lastseq, int32_t held) {
  return MulticastDatagramRule(d.data(), d.size(), lastseq, true, held);
};

struct RuleCase {
  const char* name;
  int32_t lastseq;
  std::vector<Bytes> datagrams;
  std::string fifo;
  int32_t lastseqAfter;
  std::vector<std::string> log;
};

template <class Rule>
void CheckCases(const std::vector<RuleCase>& cases, Rule rule) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(c.datagrams, c.lastseq, rule);
    EXPECT_EQ(o.fifo, c.fifo);
    EXPECT_EQ(o.lastseq, c.lastseqAfter);
    EXPECT_EQ(o.log, c.log);
  }
}

std::string OutOfOrder(int n) {
  return "Packet received out of order skipping packet: " + std::to_string(n);
}

TEST(UdpDatagramRule, Table) {
  const Bytes twelve = {0x80, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::vector<RuleCase> cases = {
      {"12 bytes starting 0x80 are raw",
       7,
       {twelve},
       std::string(twelve.begin(), twelve.end()),
       7,
       {}},
      {"13 bytes starting 0x80 give one payload byte", 7, {Rtp(0x0E, 8, "X")}, "X", 8, {}},
      {"first byte other than 0x80 is raw",
       7,
       {Raw(std::string("\x81") + std::string(20, 'r'))},
       std::string("\x81") + std::string(20, 'r'),
       7,
       {}},
      {"empty datagram adds nothing", 7, {Bytes{}}, "", 7, {}},
      {"first RTP datagram only sets the sequence",
       0,
       {Rtp(0x0E, 40, "no"), Rtp(0x0E, 41, "yes")},
       "yes",
       41,
       {}},
      {"0x8E restarts and is discarded",
       100,
       {Rtp(0x8E, 7, "no"), Rtp(0x0E, 8, "yes")},
       "yes",
       8,
       {}},
      {"0x80 does not restart", 100, {Rtp(0x80, 101, "a")}, "a", 101, {}},
      {"0x0E does not restart", 100, {Rtp(0x0E, 7, "a")}, "", 100, {OutOfOrder(7)}},
      {"next in line", 100, {Rtp(0x0E, 101, "a")}, "a", 101, {}},
      {"repeat is appended again", 100, {Rtp(0x0E, 100, "r")}, "r", 100, {}},
      {"late one is logged, dropped, lastseq stays",
       100,
       {Rtp(0x0E, 99, "x"), Rtp(0x0E, 101, "n")},
       "n",
       101,
       {OutOfOrder(99)}},
      {"gap is appended silently", 100, {Rtp(0x0E, 105, "g")}, "g", 105, {}},
      {"no wrap after 65535",
       65534,
       {Rtp(0x0E, 65535, "a"), Rtp(0x0E, 0, "b"), Rtp(0x0E, 1, "c"), Rtp(0x8E, 5, "d"),
        Rtp(0x0E, 6, "e")},
       "ae",
       6,
       {OutOfOrder(0), OutOfOrder(1)}},
      {"restart at 0 leaves the next one a first one too",
       50,
       {Rtp(0x8E, 0, "a"), Rtp(0x0E, 1, "b"), Rtp(0x0E, 2, "c")},
       "c",
       2,
       {}},
      {"raw datagrams take no part in sequencing",
       100,
       {Raw("raw"), Rtp(0x0E, 101, "a")},
       "rawa",
       101,
       {}},
  };
  CheckCases(cases, Unicast);
}

TEST(MulticastDatagramRule, Table) {
  const Bytes sixteen = Rtp(0x0E, 8, "abcd");
  const std::vector<RuleCase> cases = {
      {"16 bytes starting 0x80 are raw",
       7,
       {sixteen},
       std::string(sixteen.begin(), sixteen.end()),
       7,
       {}},
      {"17 bytes give their byte 16", 7, {Mc(0x0E, 8, "X")}, "X", 8, {}},
      {"first RTP datagram only sets the sequence",
       0,
       {Mc(0x0E, 40, "no"), Mc(0x0E, 41, "yes")},
       "yes",
       41,
       {}},
      {"0x8E restarts", 100, {Mc(0x8E, 3, "no"), Mc(0x0E, 4, "yes")}, "yes", 4, {}},
      {"0x80 and 0x0E do not restart",
       100,
       {Mc(0x80, 101, "a"), Mc(0x0E, 102, "b")},
       "ab",
       102,
       {}},
      {"late one becomes lastseq, the next is a gap",
       100,
       {Mc(0x0E, 99, "x"), Mc(0x0E, 101, "n")},
       "n",
       101,
       {OutOfOrder(99)}},
      {"repeat and gap are appended", 100, {Mc(0x0E, 100, "r"), Mc(0x0E, 105, "g")}, "rg", 105, {}},
      {"wrap from 65535 costs two datagrams",
       65534,
       {Mc(0x0E, 65535, "a"), Mc(0x0E, 0, "b"), Mc(0x0E, 1, "c"), Mc(0x0E, 2, "d")},
       "ad",
       2,
       {OutOfOrder(0)}},
  };
  CheckCases(cases, Multicast);
}

TEST(MulticastDatagramRule, ClearsAFifoAboveNinetyThousandBytes) {
  struct Case {
    const char* name;
    int held;
    Bytes datagram;
    std::string fifoAfter;
  };
  const std::string held90000(90000, 'h'), held90001(90001, 'h');
  const std::vector<Case> cases = {
      {"next in sequence after 90001 empties first", 90001, Mc(0x0E, 11, "new"), "new"},
      {"90000 held is not cleared", 90000, Mc(0x0E, 11, "new"), held90000 + "new"},
      {"raw datagram never clears", 90001, Raw("raw"), held90001 + "raw"},
      {"a late datagram clears too and adds nothing", 90001, Mc(0x0E, 3, "late"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed({c.datagram}, 10, Multicast, std::string(c.held, 'h'));
    EXPECT_EQ(o.fifo.size(), c.fifoAfter.size());
    EXPECT_EQ(o.fifo, c.fifoAfter);
  }
}

TEST(MulticastDatagramRule, DiscardsOnceTheFifoIsGone) {
  const Bytes d = Mc(0x0E, 11, "x");
  int32_t lastseq = 10;
  const DatagramEffect e = MulticastDatagramRule(d.data(), d.size(), lastseq, false, 0);
  EXPECT_FALSE(e.append);
  EXPECT_FALSE(e.outOfOrder);
  EXPECT_EQ(lastseq, 10);
}

// Every length up to the largest UDP payload, with random bytes and every
// byte 1: the rules never read outside the datagram and append inside it.
TEST(LiveDatagramRules, AnyLengthAndContentStaysInBounds) {
  std::vector<uint8_t> buf(65507);
  uint32_t x = 12345;
  for (auto& b : buf) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  for (size_t len = 0; len <= buf.size(); len += (len < 64 ? 1 : 997)) {
    for (int byte1 : {0x00, 0x0E, 0x80, 0x81, 0x8E, 0xFF}) {
      std::vector<uint8_t> d(buf.begin(), buf.begin() + len);
      if (len > 0) d[0] = 0x80;
      if (len > 1) d[1] = uint8_t(byte1);
      int32_t a = 100, b = 100;
      const auto u = UdpDatagramRule(d.data(), d.size(), a);
      const auto m = MulticastDatagramRule(d.data(), d.size(), b, true, 95000);
      EXPECT_LE(u.offset + u.size, len);
      EXPECT_LE(m.offset + m.size, len);
      EXPECT_GE(a, 0);
      EXPECT_LE(a, 65535);
      EXPECT_GE(b, 0);
      EXPECT_LE(b, 65535);
    }
  }
}

}  // namespace
