// The datagram format and the sequence window, driven with scripted datagram
// sequences and a clock the test moves itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "liveaudio/LiveDatagram.h"
#include "liveaudio/LiveFeed.h"
#include "liveaudio/SequenceWindow.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = SequenceWindow::Clock;

// An RTP-framed datagram: byte 1, the sequence number, `extra` header bytes
// beyond the 12 of RTP (4 for multicast), then the payload text.
Bytes Rtp(uint8_t byte1, int seq, const std::string& payload, size_t extra = 0) {
  // Byte 0 is 0x80 and the sequence number goes in big-endian at bytes 2 and 3, so 300 gives 0x01
  // 0x2C. Bytes 4 to 11 are fixed filler. A number above 65535 loses its high bits, so callers
  // mask it first.
  Bytes d = {0x80, byte1, uint8_t(seq >> 8), uint8_t(seq), 1, 2, 3, 4, 5, 6, 7, 8};
  // The 0xEE bytes sit between the 12-byte header and the payload. A parse with
  // MulticastRtpHeaderSize skips them, so the payload starts at byte 16.
  d.insert(d.end(), extra, 0xEE);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}
Bytes Mc(uint8_t byte1, int seq, const std::string& payload) {
  return Rtp(byte1, seq, payload, 4);
}
// No framing is added, so only the first byte decides whether the parser takes it as RTP.
Bytes Raw(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// What the feed delivers, with each loss as "[N]" (N bytes lost).
std::string Drain(LiveFeed& feed) {
  std::string out;
  // Reads in chunks of up to 4096 bytes until a chunk brings neither bytes nor a loss. A chunk
  // that reports only a loss, with zero bytes, still keeps the loop going.
  for (;;) {
    uint8_t buf[4096];
    const LiveStream::Chunk c = feed.Read(buf, sizeof buf);
    if (c.bytes == 0 && c.lostBefore == 0) return out;
    // The loss comes before the chunk's bytes, because it happened ahead of them.
    if (c.lostBefore) out += "[" + std::to_string(c.lostBefore) + "]";
    out.append(reinterpret_cast<const char*>(buf), c.bytes);
  }
}

// A datagram and how long after the previous one it arrives.
struct Step {
  Bytes datagram;
  // Left at 0ms, the datagram arrives at the same instant as the one before it.
  std::chrono::milliseconds after = 0ms;
};

struct Outcome {
  std::string played;
  SequenceCounts counts;
};

// Feeds the steps through a window the way a receiver does, then lets the
// clock run on past the window (as the read function does while it waits).
Outcome Play(const std::vector<Step>& steps, bool multicast, bool settleAtEnd = true) {
  LiveFeed feed(100000);
  SequenceWindow window(feed, multicast ? SequencePolicy::Multicast() : SequencePolicy{});
  // The clock starts at the epoch and only the steps move it, so the window's timing is exact and
  // repeatable.
  Clock::time_point now{};
  for (const auto& s : steps) {
    now += s.after;
    // The header size follows `multicast`, to match how Numbered built the datagrams.
    window.Accept(ParseLiveDatagram(s.datagram.data(), s.datagram.size(),
                                    multicast ? MulticastRtpHeaderSize : UdpRtpHeaderSize),
                  now);
  }
  // One second past the last arrival lies beyond any hold, so datagrams still waiting are passed
  // on and their gaps are counted as losses. ABoundedNumberWaits skips this to show the bound
  // acting alone.
  if (settleAtEnd) window.Expire(now + 1s);
  return {Drain(feed), window.Counts()};
}

// Takes `a` by value and appends `b`, so a table can join Numbered with hand-written steps.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each payload is one letter, 'a' + n % 26. So 40 gives 'o' and 65535 gives 'p'; each step comes
// 1ms after the last and has byte 1 as 0x0E.
std::vector<Step> Numbered(std::initializer_list<int> seqs, bool multicast = false) {
  std::vector<Step> steps;
  for (int n : seqs) {
    const std::string p(1, char('a' + n % 26));
    steps.push_back({multicast ? Mc(0x0E, n, p) : Rtp(0x0E, n, p), 1ms});
  }
  return steps;
}

TEST(SequenceDistance, IsSerialNumberArithmetic) {
  struct Case {
    uint16_t from, to;
    int distance;
  } cases[] = {{100, 101, 1},        {100, 100, 0},        {100, 99, -1},      {65535, 0, 1},
               {65535, 1, 2},        {0, 65535, -1},       {10, 32777, 32767}, {10, 32778, -32768},
               {40000, 5000, 30536}, {5000, 40000, -30536}};
  // The expected distance is (to - from) mod 65536 read as a signed 16-bit value. For 10 to 32778
  // the difference is 32768, which reads as -32768.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    EXPECT_EQ(SequenceDistance(c.from, c.to), c.distance);
  }
}

TEST(ParseLiveDatagram, KindsAndPayloads) {
  // Exactly 12 bytes leave no payload after the header, so the whole datagram comes back as raw
  // payload.
  const Bytes twelve = {0x80, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // 16 bytes is the full multicast header with no payload, so the multicast parse treats it as
  // raw.
  const Bytes sixteen = Rtp(0x0E, 8, "abcd");
  struct Case {
    const char* name;
    Bytes datagram;
    size_t header;
    bool rtp, restart;
    int seq;
    std::string payload;
  } cases[] = {
      {"12 bytes starting 0x80 are raw", twelve, UdpRtpHeaderSize, false, false, 0,
       std::string(twelve.begin(), twelve.end())},
      {"13 bytes give one payload byte", Rtp(0x0E, 8, "X"), UdpRtpHeaderSize, true, false, 8, "X"},
      {"first byte other than 0x80 is raw", Raw("\x81rrrrrrrrrrrrrrr"), UdpRtpHeaderSize, false,
       false, 0, "\x81rrrrrrrrrrrrrrr"},
      {"0x8E restarts", Rtp(0x8E, 7, "x"), UdpRtpHeaderSize, true, true, 7, "x"},
      {"0x80 does not restart", Rtp(0x80, 7, "x"), UdpRtpHeaderSize, true, false, 7, "x"},
      {"16 bytes are raw to multicast", sixteen, MulticastRtpHeaderSize, false, false, 0,
       std::string(sixteen.begin(), sixteen.end())},
      {"17 bytes give their byte 16", Mc(0x0E, 300, "X"), MulticastRtpHeaderSize, true, false, 300,
       "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveDatagram d = ParseLiveDatagram(c.datagram.data(), c.datagram.size(), c.header);
    EXPECT_EQ(d.rtp, c.rtp);
    EXPECT_EQ(d.restart, c.restart);
    // The sequence number is checked only for RTP cases, since the raw cases list 0 as a
    // placeholder.
    if (c.rtp) {
      EXPECT_EQ(d.seq, c.seq);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.payload), d.size), c.payload);
  }
}

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
  std::string played;
  SequenceCounts counts;  // received, lost, reordered, late, duplicated
};

// Each case runs in a fresh feed and window through Play, with the clock settled at the end.
void CheckWindow(const std::vector<WindowCase>& cases, bool multicast) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = Play(c.steps, multicast);
    EXPECT_EQ(r.played, c.played);
    EXPECT_EQ(r.counts.received, c.counts.received);
    EXPECT_EQ(r.counts.lost, c.counts.lost);
    EXPECT_EQ(r.counts.reordered, c.counts.reordered);
    EXPECT_EQ(r.counts.late, c.counts.late);
    EXPECT_EQ(r.counts.duplicated, c.counts.duplicated);
  }
}

// Numbered payloads make a trace readable. In "the wrap plays on", 65533 ('n') only sets the
// sequence, then 65534..2 give "opabc". In "a long run is a break", 3..39 are missing, giving 37
// lost, yet the gap is reported as a single byte.
TEST(SequenceWindow, UnicastTable) {
  const std::vector<WindowCase> cases = {
      {"first RTP datagram only sets the sequence",
       {{Rtp(0x0E, 40, "no")}, {Rtp(0x0E, 41, "yes")}},
       "yes",
       {2, 0, 0, 0, 0}},
      {"0x8E restarts and is discarded",
       Numbered({1, 2}) + std::vector<Step>{{Rtp(0x8E, 7, "no")}, {Rtp(0x0E, 8, "x")}},
       "cx",
       {4, 0, 0, 0, 0}},
      {"a late one is dropped and the higher number stays",
       Numbered({1, 2, 3, 1, 4}),
       "cde",
       {5, 0, 0, 1, 0}},
      {"a repeat is dropped", Numbered({1, 2, 2, 3, 3, 3}), "cd", {6, 0, 0, 0, 3}},
      {"swapped neighbours are put back in order",
       Numbered({1, 2, 4, 3, 5}),
       "cdef",
       {5, 0, 1, 0, 0}},
      {"a loss is reported where it happened, one payload long",
       Numbered({1, 2, 4, 5}),
       "c[1]ef",
       {4, 1, 0, 0, 0}},
      {"a run of losses", Numbered({1, 2, 6, 7}), "c[3]gh", {4, 3, 0, 0, 0}},
      {"a long run is a break, nothing made up for it",
       Numbered({1, 2, 40, 41}),
       "c[1]op",
       {4, 37, 0, 0, 0}},
      {"the wrap plays on", Numbered({65533, 65534, 65535, 0, 1, 2}), "opabc", {6, 0, 0, 0, 0}},
      {"reordered across the wrap", Numbered({65534, 65535, 1, 0, 2}), "pabc", {5, 0, 1, 0, 0}},
      {"a restart at 0 leaves the next one a first one too",
       std::vector<Step>{
           {Rtp(0x0E, 50, "x")}, {Rtp(0x8E, 0, "a")}, {Rtp(0x0E, 1, "b")}, {Rtp(0x0E, 2, "c")}},
       "c",
       {4, 0, 0, 0, 0}},
      {"raw datagrams take no part in sequencing",
       std::vector<Step>{{Rtp(0x0E, 100, "z")}, {Raw("raw")}, {Rtp(0x0E, 101, "a")}},
       "rawa",
       {3, 0, 0, 0, 0}},
  };
  CheckWindow(cases, false);
}

// In the restart cases, 5000 % 26 = 8. So 5001 and 5002 play "jk", the first lower one (10) counts
// as late, and 11 and 12 are followed. With 20..22, both 5 and 6 are late before 7 and 8 play
// "hi".
TEST(SequenceWindow, MulticastTable) {
  const std::vector<WindowCase> cases = {
      {"first only sets the sequence", Numbered({40, 41}, true), "p", {2, 0, 0, 0, 0}},
      {"a late one is dropped, the next plays",
       Numbered({99, 100, 98, 101}, true),
       "wx",
       {4, 0, 0, 1, 0}},
      {"the wrap plays on", Numbered({65534, 65535, 0, 1}, true), "pab", {4, 0, 0, 0, 0}},
      {"a sender restarting far lower without a marker is followed",
       Numbered({5000, 5001, 5002, 10, 11, 12}, true),
       "jklm",
       {6, 0, 0, 1, 0}},
      {"a sender restarting a little lower costs two datagrams",
       Numbered({20, 21, 22, 5, 6, 7, 8}, true),
       "vwhi",
       {7, 0, 0, 2, 0}},
  };
  CheckWindow(cases, true);
}

// The window holds what comes ahead of a missing datagram for its time and no
// longer: the missing one is in time up to then, and late after.
TEST(SequenceWindow, HoldsForTheWindowThenDeclaresTheLoss) {
  LiveFeed feed(100000);
  SequenceWindow window(feed, SequencePolicy{});
  const auto send = [&](int seq, const char* p, Clock::time_point at) {
    const Bytes d = Rtp(0x0E, seq, p);
    window.Accept(ParseLiveDatagram(d.data(), d.size(), UdpRtpHeaderSize), at);
  };
  const Clock::time_point t0{};
  send(1, "x", t0);
  send(2, "a", t0);
  send(4, "c", t0 + 10ms);
  // Only 'a' is in the feed: 'x' set the sequence, and 'c' waits behind the missing 3.
  EXPECT_EQ(feed.DataLength(), 1);  // c waits for b
  ASSERT_TRUE(window.Expire(t0 + 50ms).has_value());
  // The deadline is c's arrival at 10ms plus the 80ms the window holds, giving 90ms. Calling
  // Expire again at the same time gives the same deadline.
  EXPECT_EQ(*window.Expire(t0 + 50ms), t0 + 90ms);
  send(3, "b", t0 + 60ms);  // in time
  EXPECT_EQ(Drain(feed), "abc");
  send(6, "e", t0 + 100ms);
  EXPECT_EQ(Drain(feed), "");
  // 'e' arrived at 100ms, so with the 80ms hold its wait ends at 180ms, not 179ms.
  window.Expire(t0 + 179ms);
  EXPECT_EQ(Drain(feed), "");
  window.Expire(t0 + 180ms);
  EXPECT_EQ(Drain(feed), "[1]e");
  send(5, "d", t0 + 200ms);  // too late: its place has been passed on
  EXPECT_EQ(Drain(feed), "");
  EXPECT_EQ(window.Counts().late, 1u);
  EXPECT_EQ(window.Counts().lost, 1u);
}

// A loss costs the bytes of a typical datagram, however many datagrams it
// holds back, so the stream's timing is kept.
TEST(SequenceWindow, ALossIsAsLongAsTheDatagramsAround) {
  // Each payload is 418 bytes, 26ms apart. A single loss (20) must show as [418], and a run of two
  // (30, 31) as [836], which is 2 × 418.
  const std::string p(418, 'p');
  std::vector<Step> steps;
  for (int n = 1; n <= 50; ++n)
    if (n != 20 && n != 30 && n != 31) steps.push_back({Rtp(0x0E, n, p), 26ms});
  const Outcome r = Play(steps, false);
  EXPECT_EQ(r.counts.lost, 3u);
  EXPECT_NE(r.played.find(p + "[418]" + p), std::string::npos);
  EXPECT_NE(r.played.find(p + "[836]" + p), std::string::npos);
}

// Too many waiting at once passes the oldest on without waiting out the time.
TEST(SequenceWindow, ABoundedNumberWaits) {
  // 3 is missing, and MaxWaiting + 1 datagrams (4 onward) arrive at once behind it. Without
  // settling, only the bound can force the oldest out, reporting 3 as lost after 'c'.
  std::vector<Step> steps = Numbered({1, 2});
  for (int n = 4; n < 4 + int(SequenceWindow::MaxWaiting) + 1; ++n)
    steps.push_back({Rtp(0x0E, n, "w"), 0ms});
  const Outcome r = Play(steps, false, false);
  EXPECT_EQ(r.played.substr(0, 4), "c[1]");
  EXPECT_EQ(r.counts.lost, 1u);
}

// The multicast receiver empties a feed that has grown past 90000 bytes
// before it takes the next RTP-framed datagram; raw datagrams never do.
TEST(SequenceWindow, MulticastClearsAFeedAboveNinetyThousandBytes) {
  struct Case {
    const char* name;
    int held;
    Bytes datagram;
    size_t after;
  } cases[] = {
      {"next in sequence after 90001 empties first", 90001, Mc(0x0E, 11, "new"), 3},
      {"90000 held is not cleared", 90000, Mc(0x0E, 11, "new"), 90003},
      {"raw datagram never clears", 90001, Raw("raw"), 90004},
      {"a late datagram clears too and adds nothing", 90001, Mc(0x0E, 3, "late"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFeed feed(100000);
    SequencePolicy policy;
    policy.clearAbove = MulticastClearThreshold;
    SequenceWindow window(feed, policy);
    // Datagram 10 only sets the sequence, so the feed holds just the filler before the case's
    // datagram.
    const Bytes first = Mc(0x0E, 10, "z");
    window.Accept(ParseLiveDatagram(first.data(), first.size(), MulticastRtpHeaderSize), {});
    const std::string filler(size_t(c.held), 'h');
    // The filler is written straight into the feed to stand for audio not yet read.
    feed.Write(reinterpret_cast<const uint8_t*>(filler.data()), filler.size());
    window.Accept(ParseLiveDatagram(c.datagram.data(), c.datagram.size(), MulticastRtpHeaderSize),
                  {});
    // 90001 held is cleared, then "new" adds 3 bytes. 90000 is kept, giving 90003, and a raw "raw"
    // gives 90004. A late datagram clears the feed and adds nothing, leaving 0.
    EXPECT_EQ(size_t(feed.DataLength()), c.after);
  }
}

// 70 000 datagrams numbered across 65535 arrive and every one is passed on.
TEST(SequenceWindow, SeventyThousandDatagramsAcrossTheWrap) {
  LiveFeed feed(100000);
  SequenceWindow window(feed, SequencePolicy{});
  Clock::time_point now{};
  uint64_t bytes = 0;
  for (int i = 0; i < 70000; ++i) {
    // Numbers start at 60000 and are masked to 16 bits, so they wrap to 0 after 5536 datagrams.
    const Bytes d = Rtp(0x0E, (60000 + i) & 0xFFFF, "abcd");
    now += 26ms;
    window.Accept(ParseLiveDatagram(d.data(), d.size(), UdpRtpHeaderSize), now);
    uint8_t buf[64];
    // Reading after each accept keeps the feed near empty. The 64-byte buffer takes the 4 bytes a
    // datagram adds.
    bytes += feed.Read(buf, sizeof buf).bytes;
  }
  // The first datagram only sets the sequence, so 69999 payloads of 4 bytes arrive.
  EXPECT_EQ(bytes, 69999u * 4);
  const SequenceCounts c = window.Counts();
  EXPECT_EQ(c.lost + c.late + c.duplicated + c.reordered, 0u);
}

}  // namespace
