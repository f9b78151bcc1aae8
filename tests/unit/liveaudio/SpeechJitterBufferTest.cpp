// The speech jitter buffer and its concealment, driven with scripted packet
// arrivals on a simulated clock and an output that reads at the sound card's
// pace; what it plays is compared with what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "liveaudio/SpeechJitterBuffer.h"
#include "platform/audio/MuLawEncode.h"
#include "platform/audio/RtpPlayback.h"

namespace {

using Clock = SpeechJitterBuffer::Clock;
using namespace std::chrono_literals;

constexpr int Rate = 8000;
constexpr int PacketSamples = 160;
constexpr double ToneHz = 1018;  // its period does not divide a packet: a lost or swapped one shows
constexpr double Amplitude = 0.5;

// The sender's 8-bit PCM of sample k of the tone, through mu-law as on the wire.
uint8_t ToneSample(int64_t k) {
  const double v = Amplitude * std::sin(2 * std::numbers::pi * ToneHz * double(k) / Rate);
  return MuLawToUnsigned8(LinearToMuLaw(int16_t(std::lround(v * 32767))));
}

struct Arrival {
  double at = 0;  // seconds on the simulated clock
  RtpSpeechHeader header;
  std::vector<uint8_t> pcm;
};

struct StreamScript {
  int packets = 250;  // 5 s
  uint16_t firstSequence = 1000;
  uint32_t firstTimestamp = 123456;
  uint32_t ssrc = 0x1234;
  double clock = 1.0;  // the sender's clock against ours: 1.001 runs fast by 1000 ppm
};

// Packet i of a tone stream, sent at its time on the sender's clock.
Arrival TonePacket(const StreamScript& s, int i) {
  Arrival a;
  a.at = i * 0.020 / s.clock;
  a.header.sequence = uint16_t(s.firstSequence + i);
  a.header.timestamp = s.firstTimestamp + uint32_t(i * PacketSamples);
  a.header.ssrc = s.ssrc;
  for (int k = 0; k < PacketSamples; ++k)
    a.pcm.push_back(ToneSample(int64_t(i) * PacketSamples + k));
  return a;
}

std::vector<Arrival> ToneStream(const StreamScript& s) {
  std::vector<Arrival> list;
  for (int i = 0; i < s.packets; ++i) list.push_back(TonePacket(s, i));
  return list;
}

// Delivers each arrival at its time and reads 5 ms of playout every 5 ms from
// the moment the buffer says it has enough, as the output does; a short read
// is played as silence, as the output does.
struct Playout {
  SpeechJitterBuffer buffer;
  std::vector<uint8_t> played;
  std::vector<std::optional<SpeechStreamCounters>> ended;
  std::vector<double> leads;  // the buffer's lead, once a second
  double peakLead = 0;        // the most it showed at any time
  Clock::time_point t0 = Clock::time_point() + 1h;
  double startedAt = -1;
  int shortReads = 0;
  int queueAhead = 0;                      // samples the output keeps queued beyond what has played
  std::pair<double, double> stall{-1, 0};  // the output reads nothing from .first for .second s

  void Run(std::vector<Arrival> list, double seconds) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    size_t next = 0;
    constexpr int Step = Rate / 200;
    for (int tick = 0; tick * 0.005 < seconds; ++tick) {
      const double now = tick * 0.005;
      const auto when = t0 + std::chrono::microseconds(tick * 5000);
      while (next < list.size() && list[next].at <= now + 1e-9) {
        const Arrival& a = list[next++];
        if (auto e = buffer.Insert(a.header, a.pcm.data(), a.pcm.size(), when)) ended.push_back(e);
      }
      if (auto e = buffer.Tick(when)) ended.push_back(e);
      if (startedAt < 0 && buffer.Started()) {
        startedAt = now;
        std::vector<uint8_t> queue(static_cast<size_t>(queueAhead));
        const int got = buffer.Read(queue.data(), queueAhead);
        played.insert(played.end(), queue.begin(), queue.begin() + got);
      }
      if (startedAt < 0) continue;
      const double lead = buffer.Counters().leadMs;
      if (tick % 200 == 0) leads.push_back(lead);
      peakLead = std::max(peakLead, lead);
      if (now >= stall.first && now < stall.first + stall.second) continue;
      uint8_t chunk[Step];
      const int got = buffer.Read(chunk, Step);
      if (got < Step) ++shortReads;
      played.insert(played.end(), chunk, chunk + got);
      played.insert(played.end(), size_t(Step - got), 128);
    }
  }
};

double Linear(uint8_t u8) {
  return (int(u8) - 128) / 128.0;
}

// Places where the played tone jumps: the tone's own recurrence predicts each
// sample from the two before it, so a residual of a good part of the
// amplitude is a discontinuity (a swapped or lost packet cut in hard, a hard
// onset); slow fades pass. Jumps closer than 10 ms are one click.
int Clicks(const std::vector<uint8_t>& s, size_t from, size_t to) {
  const double c = 2 * std::cos(2 * std::numbers::pi * ToneHz / Rate);
  int clicks = 0;
  size_t last = 0;
  for (size_t n = std::max<size_t>(from, 2); n < std::min(to, s.size()); ++n) {
    const double e = Linear(s[n]) - c * Linear(s[n - 1]) + Linear(s[n - 2]);
    if (std::abs(e) > 0.25 * Amplitude) {
      if (clicks == 0 || n - last > 80) ++clicks;
      last = n;
    }
  }
  return clicks;
}

double Rms(const std::vector<uint8_t>& s, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < s.size(); ++i) sum += Linear(s[i]) * Linear(s[i]);
  return std::sqrt(sum / double(count));
}

// The played samples from the first one on are the sent stream's, sample for
// sample, over [from, to) of the stream.
// `later`: samples by which the playout has been moved back.
bool PlaysExactly(const std::vector<uint8_t>& played, size_t from, size_t to, size_t later = 0) {
  for (size_t k = from; k < to; ++k)
    if (k + later >= played.size() || played[k + later] != ToneSample(int64_t(k))) return false;
  return true;
}

TEST(SpeechJitterBuffer, CleanStreamPlaysUntouchedAndStartsOnTheFourthPacket) {
  Playout p;
  auto list = ToneStream({});
  // The fourth packet arrives at 60 ms: the first time more than 500 samples are held.
  p.Run(list, 6);
  EXPECT_NEAR(p.startedAt, 0.060, 0.001);
  EXPECT_TRUE(PlaysExactly(p.played, 0, 250 * PacketSamples));
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.received, 250);
  EXPECT_EQ(c.lost + c.late + c.duplicated + c.reordered + c.concealedSamples, 0);
  EXPECT_DOUBLE_EQ(p.buffer.RateRatio(), 1.0);
}

// Reordering and repeats inside the start lead: the speech plays in order,
// every packet once, sample for sample.
struct OrderCase {
  const char* name;
  double swap = 0;    // share of packets sent after their successor
  double repeat = 0;  // share sent twice
  double jitter = 0;  // seconds of random extra delay, up to
  uint16_t firstSequence = 1000;
};

class SpeechOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SpeechOrder, PlaysInSequenceOrderOnce) {
  const OrderCase& oc = GetParam();
  StreamScript s;
  s.firstSequence = oc.firstSequence;
  auto list = ToneStream(s);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Arrival> sent;
  int swaps = 0, repeats = 0;
  // Not the first few packets: they are the lead itself.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 4 && i + 1 < list.size() && u(rng) < oc.swap) {
      std::swap(list[i].at, list[i + 1].at);
      list[i].at += 0.001;  // just after its successor
      ++swaps;
    }
    if (i > 0) list[i].at += oc.jitter * u(rng);
    sent.push_back(list[i]);
    if (i > 4 && u(rng) < oc.repeat) {
      sent.push_back(list[i]);
      sent.back().at += 0.003;
      ++repeats;
    }
  }
  Playout p;
  p.Run(sent, 6);
  EXPECT_TRUE(PlaysExactly(p.played, 0, list.size() * PacketSamples));
  EXPECT_EQ(Clicks(p.played, 0, list.size() * PacketSamples), 0);
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.received, 250);
  EXPECT_EQ(c.lost, 0);
  EXPECT_EQ(c.late, 0);
  EXPECT_EQ(c.duplicated, repeats);
  if (oc.swap > 0) {
    EXPECT_GE(c.reordered, swaps / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechOrder,
                         ::testing::Values(OrderCase{"swaps", 0.1}, OrderCase{"repeats", 0, 0.1},
                                           OrderCase{"jitter30ms", 0, 0, 0.030},
                                           OrderCase{"all", 0.05, 0.05, 0.020},
                                           OrderCase{"acrossTheWrap", 0.1, 0.05, 0.010, 65500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechJitterBuffer, ALostPacketIsConcealedWithoutHoleOrClickAndLaterAudioKeepsItsPlace) {
  auto list = ToneStream({});
  list.erase(list.begin() + 100);  // 2.00 s to 2.02 s
  Playout p;
  p.Run(list, 6);
  const size_t lost = 100 * PacketSamples;
  // The repeated period carries the tone on: no hole ...
  EXPECT_GT(Rms(p.played, lost, PacketSamples), 0.7 * Amplitude / std::sqrt(2));
  // ... and no click going in or coming out.
  EXPECT_EQ(Clicks(p.played, 0, 250 * PacketSamples), 0);
  EXPECT_TRUE(PlaysExactly(p.played, 0, lost));
  // After the cross-fade everything is where it was sent.
  EXPECT_TRUE(PlaysExactly(p.played, lost + PacketSamples + SpeechConcealer::CrossFadeSamples,
                           250 * PacketSamples));
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.lost, 1);
  EXPECT_EQ(c.ConcealedMs(), 20);
}

TEST(SpeechJitterBuffer, ARunOfLossesFadesToSilenceAndComesBackWithoutAClick) {
  auto list = ToneStream({});
  list.erase(list.begin() + 100, list.begin() + 105);  // 100 ms
  Playout p;
  p.Run(list, 6);
  const size_t from = 100 * PacketSamples;
  EXPECT_GT(Rms(p.played, from, 80), 0.7 * Amplitude / std::sqrt(2));  // the first 10 ms full
  EXPECT_LT(Rms(p.played, from + 480, 320), 0.01);                     // silent after 60 ms
  EXPECT_EQ(Clicks(p.played, 0, 250 * PacketSamples), 0);
  EXPECT_TRUE(PlaysExactly(p.played, from + 5 * PacketSamples + SpeechConcealer::CrossFadeSamples,
                           250 * PacketSamples));
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.lost, 5);
  EXPECT_EQ(c.ConcealedMs(), 100);
}

TEST(SpeechJitterBuffer, APacketAfterItsTimeIsDroppedAndCountedNotPlayedLate) {
  auto list = ToneStream({});
  list[100].at += 0.200;  // long after it was due
  Playout p;
  p.Run(list, 6);
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.late, 1);
  EXPECT_EQ(c.lost, 1);
  EXPECT_EQ(Clicks(p.played, 0, 250 * PacketSamples), 0);
  EXPECT_TRUE(PlaysExactly(p.played, 0, 100 * PacketSamples));
  // The network was slower than the lead: from then on everything plays a
  // packet's time later (by concealment, at once), and nothing after it is late.
  EXPECT_TRUE(PlaysExactly(p.played, 110 * PacketSamples, 250 * PacketSamples, PacketSamples));
}

TEST(SpeechJitterBuffer, ASendersSilenceIsSilenceAndTheSpeechAfterItKeepsItsPlace) {
  // Half a second of nothing: numbering goes on, the timestamps count the pause.
  std::vector<Arrival> list;
  StreamScript s;
  for (int i = 0; i < 100; ++i) list.push_back(TonePacket(s, i));
  for (int i = 100; i < 200; ++i) {
    Arrival a = TonePacket(s, i + 25);
    a.header.sequence = uint16_t(s.firstSequence + i);
    list.push_back(a);
  }
  Playout p;
  p.Run(list, 5);
  const size_t pause = 100 * PacketSamples;
  // The concealment does not know yet that it is a pause: it fades within 60 ms.
  EXPECT_LT(Rms(p.played, pause + 480, 25 * PacketSamples - 480), 0.01);
  EXPECT_TRUE(PlaysExactly(p.played, pause + 25 * PacketSamples + SpeechConcealer::CrossFadeSamples,
                           225 * PacketSamples));
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.lost, 0);
  EXPECT_EQ(c.ConcealedMs(), 0);  // a pause, not a loss
  EXPECT_EQ(p.shortReads, 0);     // one output ran through the pause
}

// Delay with jitter beyond what the start lead leaves for reordering (the
// output keeps 45 ms queued of the 62.5): the lead grows, by concealment,
// until the packets come in time, without a click.
TEST(SpeechJitterBuffer, JitterBeyondTheLeadMakesItGrowWithoutClicks) {
  auto list = ToneStream({});
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-0.030, 0.030);
  for (size_t i = 1; i < list.size(); ++i) list[i].at += 0.030 + u(rng);
  Playout p;
  p.queueAhead = 360;
  p.Run(list, 6);
  const auto c = p.buffer.Counters();
  EXPECT_EQ(Clicks(p.played, 0, 250 * PacketSamples), 0);
  EXPECT_LT(c.ConcealedMs(), 200);
  // Late at first, in time once the lead has grown.
  EXPECT_LE(c.late, 10);
}

TEST(SpeechJitterBuffer, AfterALongSilenceTheNextSpeechStartsAgainWithTheSameLead) {
  std::vector<Arrival> list;
  StreamScript s;
  for (int i = 0; i < 50; ++i) list.push_back(TonePacket(s, i));
  // Two seconds later, timestamps that did not count the pause.
  for (int i = 50; i < 100; ++i) {
    Arrival a = TonePacket(s, i);
    a.at += 1.5;
    list.push_back(a);
  }
  Playout p;
  p.Run(list, 5);
  EXPECT_TRUE(p.buffer.InCall());
  const auto c = p.buffer.Counters();
  EXPECT_EQ(c.received, 100);
  EXPECT_EQ(c.late, 0);
  // Sound, silence, and all of the second half as sent.
  const auto second = std::search(p.played.begin() + 50 * PacketSamples, p.played.end(),
                                  list[50].pcm.begin(), list[50].pcm.end());
  ASSERT_NE(second, p.played.end());
  const double at = double(second - p.played.begin()) / Rate + p.startedAt;
  EXPECT_NEAR(at, 1.0 + 1.5 + 0.060, 0.01);  // 60 ms after its arrival, as the first
}

TEST(SpeechJitterBuffer, SendersClockAThousandPpmOffIsFollowedWithoutGapOrGrowingLead) {
  for (double clock : {1.001, 0.999}) {
    SCOPED_TRACE(clock);
    StreamScript s;
    s.packets = 180 * 50;  // three minutes
    s.clock = clock;
    Playout p;
    p.Run(ToneStream(s), 180);
    ASSERT_GE(p.leads.size(), 170u);
    const double start = p.leads[3];
    double worst = 0;
    for (size_t i = 3; i < p.leads.size() - 2; ++i)
      worst = std::max(worst, std::abs(p.leads[i] - start));
    // Uncorrected, the lead would move by 180 ms.
    EXPECT_LT(worst, 20);
    const auto c = p.buffer.Counters();
    EXPECT_EQ(c.concealedSamples, 0);
    EXPECT_EQ(c.late, 0);
    EXPECT_NEAR(c.driftPpm, (clock - 1) * 1e6, 100);
    EXPECT_EQ(Clicks(p.played, 0, size_t(175 * Rate)), 0);
  }
}

// An output that stalls (the machine kept it from the processor) leaves the
// lead that much longer. Speech with pauses (the sender sends silence between
// words) gets it back in the next pauses; a tone without any by whole pitch
// periods left out; either way within a few seconds and without a click.
TEST(SpeechJitterBuffer, ALeadGrownByAStalledOutputComesBackWithinSeconds) {
  struct Case {
    double stall;
    bool pauses;
  };
  for (const Case c : {Case{0.080, false}, Case{0.080, true}, Case{0.250, false}}) {
    SCOPED_TRACE(testing::Message() << "stall " << c.stall << " s, pauses " << c.pauses);
    StreamScript s;
    s.packets = 20 * 50;
    auto list = ToneStream(s);
    for (size_t i = 0; c.pauses && i < list.size(); ++i)
      if (i % 50 >= 35) std::fill(list[i].pcm.begin(), list[i].pcm.end(), 128);  // 300 ms a second
    Playout p;
    p.stall = {5.0, c.stall};
    p.Run(list, 20);
    ASSERT_GE(p.leads.size(), 19u);  // one a second from 1 s on
    // The stall shows, however soon it is mended.
    EXPECT_GT(p.peakLead - p.leads[3], 10);
    // Three seconds after it, back within the +-20 ms kept; and it stays.
    for (size_t i = 8; i < p.leads.size() - 1; ++i)
      EXPECT_LT(std::abs(p.leads[i] - p.leads[3]), 20) << "at " << i << " s";
    const auto counters = p.buffer.Counters();
    EXPECT_EQ(counters.concealedSamples, 0);
    EXPECT_EQ(counters.late, 0);
    if (!c.pauses) {
      EXPECT_EQ(Clicks(p.played, 0, size_t(19 * Rate)), 0);
    }
  }
}

// A stalled receiver (a busy machine) while the output plays on: the speech
// it held back comes all at once, after its time, and the call starts again
// from it. The lead that start leaves is the stall's, not the call's.
TEST(SpeechJitterBuffer, ALeadLeftByAStalledReceiverComesBackWithinSeconds) {
  for (const double stall : {0.3, 0.6}) {
    SCOPED_TRACE(testing::Message() << "receiver stalled " << stall << " s");
    StreamScript s;
    s.packets = 20 * 50;
    auto list = ToneStream(s);
    for (Arrival& a : list)
      if (a.at >= 5.0 && a.at < 5.0 + stall) a.at = 5.0 + stall;
    Playout p;
    p.Run(list, 20);
    ASSERT_GE(p.leads.size(), 19u);
    EXPECT_GT(p.peakLead - p.leads[3], stall * 1000 / 2);
    // Within seconds back within the +-20 ms kept, and it stays.
    for (size_t i = 12; i < p.leads.size() - 1; ++i)
      EXPECT_LT(std::abs(p.leads[i] - p.leads[3]), 20) << "at " << i << " s";
  }
}

TEST(SpeechJitterBuffer, AnotherSsrcIsNotMixedInMidCallButTakesOverAfterSixtyMsOfSilence) {
  StreamScript a;
  auto list = ToneStream(a);  // 5 s
  StreamScript b;
  b.ssrc = 0x9999;
  b.firstSequence = 7;
  b.firstTimestamp = 999;
  // A stranger's packets inside the call: every 20 ms from 1 s to 2 s.
  for (int i = 0; i < 50; ++i) {
    Arrival x = TonePacket(b, i);
    x.at += 1.005;
    std::fill(x.pcm.begin(), x.pcm.end(), 200);
    list.push_back(x);
  }
  // And after the call's last packet, a new stream of that SSRC.
  for (int i = 0; i < 50; ++i) {
    Arrival x = TonePacket(b, 100 + i);
    x.at = 5.2 + i * 0.02;
    list.push_back(x);
  }
  Playout p;
  p.Run(list, 7);
  EXPECT_TRUE(PlaysExactly(p.played, 0, 250 * PacketSamples));
  ASSERT_EQ(p.ended.size(), 1u);
  EXPECT_EQ(p.ended[0]->received, 250);
  EXPECT_EQ(p.ended[0]->ignored, 50);
  EXPECT_EQ(p.buffer.Counters().received, 50);
}

TEST(SpeechJitterBuffer, NumbersFarFromTheStreamDoNotMoveIt) {
  StreamScript a;
  auto list = ToneStream(a);
  // The same SSRC, numbers far ahead and far behind, timestamps in the window.
  for (int i = 0; i < 40; ++i) {
    for (int offset : {1000, 3500, -3500}) {
      Arrival x = TonePacket(a, 60 + i);
      x.header.sequence = uint16_t(x.header.sequence + offset);
      std::fill(x.pcm.begin(), x.pcm.end(), 250);
      x.at += 0.002;
      list.push_back(x);
    }
  }
  Playout p;
  p.Run(list, 6);
  EXPECT_TRUE(PlaysExactly(p.played, 0, 250 * PacketSamples));
  EXPECT_EQ(p.buffer.Counters().ignored, 120);
}

TEST(SpeechJitterBuffer, AStreamThatRestartsItsNumbersIsFollowedAfterItsSilence) {
  StreamScript a;
  std::vector<Arrival> list;
  for (int i = 0; i < 50; ++i) list.push_back(TonePacket(a, i));
  StreamScript restarted = a;
  restarted.firstSequence = uint16_t(a.firstSequence + 20000);
  for (int i = 0; i < 50; ++i) {
    Arrival x = TonePacket(restarted, 50 + i);
    x.at += 0.1;
    list.push_back(x);
  }
  Playout p;
  p.Run(list, 4);
  EXPECT_EQ(p.buffer.Counters().received, 100);
  EXPECT_EQ(p.buffer.Counters().ignored, 0);
}

TEST(SpeechJitterBuffer, ACallEndsTwoSecondsAfterItsLastPacketWithItsCounters) {
  auto list = ToneStream({});
  list.erase(list.begin() + 100);
  std::swap(list[150].at, list[151].at);
  list.push_back(list[200]);
  Playout p;
  p.Run(list, 5 + 2.2);
  ASSERT_EQ(p.ended.size(), 1u);
  const auto& c = *p.ended[0];
  EXPECT_EQ(c.received, 249);
  EXPECT_EQ(c.lost, 1);
  EXPECT_EQ(c.reordered, 1);
  EXPECT_EQ(c.duplicated, 1);
  EXPECT_LT(std::abs(c.driftPpm), 50);  // the arrivals are exact but for the clock's ticks
  EXPECT_EQ(CallEndedLine(c).rfind(
                "RTP call ended: 249 packets, 1 lost, 1 reordered, 20 ms concealed, drift ", 0),
            0u)
      << CallEndedLine(c);
  EXPECT_FALSE(p.buffer.InCall());
  uint8_t none[10];
  EXPECT_EQ(p.buffer.Read(none, 10), 0);  // the output may let go
}

TEST(SpeechConcealer, FindsThePitchPeriodOfAVoicedSound) {
  for (double hz : {100.0, 150.0, 190.0}) {
    SpeechConcealer c;
    for (int k = 0; k < 400; ++k)
      c.Heard(int(8000 * std::sin(2 * std::numbers::pi * hz * k / Rate)));
    const double period = Rate / hz;
    const double p = c.PitchPeriod();
    EXPECT_NEAR(p / std::round(p / period), period, 1.0) << hz;
  }
}

}  // namespace
