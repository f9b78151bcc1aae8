// Timestamps half the RTP timestamp space away from the play position, as a
// corrupt or forged datagram may carry them: the speech jitter buffer drops
// such a packet and the call plays on. The comparisons there sit at the
// edge of 32-bit arithmetic, so the sweep passes every distance around the
// half-way point (UBSan in the sanitizer builds checks the arithmetic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "liveaudio/SpeechJitterBuffer.h"

namespace {

using Clock = SpeechJitterBuffer::Clock;
using namespace std::chrono_literals;

constexpr int PacketSamples = 160;  // 20 ms
constexpr uint8_t Level = 200;      // a steady sound, far from silence (128)

// A stream of steady packets delivered every 20 ms, with the output reading
// 20 ms each time from the moment the buffer has enough.
struct SteadyCall {
  SpeechJitterBuffer buffer;
  RtpSpeechHeader next{1000, 50000, 0x5150};
  Clock::time_point now = Clock::time_point() + 1h;
  std::vector<uint8_t> played;
  const std::vector<uint8_t> pcm = std::vector<uint8_t>(PacketSamples, Level);

  void Insert(const RtpSpeechHeader& h) { buffer.Insert(h, pcm.data(), pcm.size(), now); }
  void Step() {
    now += 20ms;
    if (!buffer.Started()) return;
    uint8_t chunk[PacketSamples];
    const int got = buffer.Read(chunk, PacketSamples);
    played.insert(played.end(), chunk, chunk + got);
  }
  void Send(int packets) {
    for (int i = 0; i < packets; ++i) {
      Insert(next);
      ++next.sequence;
      next.timestamp += PacketSamples;
      Step();
    }
  }
  // The last `samples` played are the stream's sound, none of them silence
  // or concealment.
  bool PlaysSteadily(size_t samples) const {
    return played.size() >= samples &&
           std::all_of(played.end() - std::ptrdiff_t(samples), played.end(),
                       [](uint8_t s) { return s == Level; });
  }
};

TEST(SpeechTimestampExtremes, APacketHalfTheTimestampSpaceAwayIsDroppedAndTheCallPlaysOn) {
  // A packet `away` from the stream's next timestamp lies `away` + the lead
  // from the play position. The lead is about 480 samples here; the sweep
  // passes the edge of the signed range and the packet's end across it for
  // any lead up to 860 samples.
  for (uint32_t away = 0x7FFFFC00u; away != 0x80000001u; ++away) {
    SteadyCall call;
    call.Send(6);
    ASSERT_TRUE(call.PlaysSteadily(PacketSamples)) << "the call did not start";
    RtpSpeechHeader odd = call.next;
    odd.timestamp += away;
    call.Insert(odd);
    const SpeechStreamCounters after = call.buffer.Counters();
    // The odd packet took the place of the stream's next one, which is then lost.
    ++call.next.sequence;
    call.next.timestamp += PacketSamples;
    call.Step();
    call.Send(12);
    const SpeechStreamCounters c = call.buffer.Counters();
    ASSERT_EQ(after.received, 6) << "a packet " << away << " samples away was played";
    ASSERT_EQ(c.late + c.ignored, 1) << away;
    ASSERT_TRUE(call.PlaysSteadily(4 * PacketSamples)) << away;
  }
}

// Before playing starts, one timestamp far ahead among the first packets held
// would play as a sender's silence that long (or until the call ends), and
// the speech behind it would wait.
TEST(SpeechTimestampExtremes, AFarTimestampBeforeTheCallStartsDoesNotHoldTheCallBack) {
  for (const uint32_t away : {0x10000u, 0x40000000u, 0x7FFFFF00u, 0x7FFFFFFFu, 0x80000000u}) {
    SteadyCall call;
    call.Send(1);
    RtpSpeechHeader odd = call.next;
    odd.timestamp += away;
    call.Insert(odd);
    ++call.next.sequence;
    call.next.timestamp += PacketSamples;
    call.Step();
    call.Send(40);
    EXPECT_TRUE(call.PlaysSteadily(10 * PacketSamples))
        << "a packet " << away << " samples ahead held the call back; "
        << call.buffer.Counters().received << " packets received";
  }
  // The odd packet first, numbered just before the stream: the stream is not
  // its continuation, and takes over once it has been quiet for a while.
  for (const uint32_t away : {0x10000u, 0x80000000u, 0xFFFF0000u}) {
    SteadyCall call;
    RtpSpeechHeader odd = call.next;
    --odd.sequence;
    odd.timestamp += away;
    call.Insert(odd);
    call.Send(40);
    EXPECT_TRUE(call.PlaysSteadily(10 * PacketSamples))
        << "a first packet " << away << " samples away held the call back";
  }
}

}  // namespace
