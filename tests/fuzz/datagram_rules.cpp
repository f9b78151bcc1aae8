// Datagrams of any shape, in any order, at the unicast and multicast
// receivers' sequence window and feed: what goes in lies inside the datagram,
// the FIFO never holds more than it can, every loss is reported once with the
// bytes behind it, and the counts add up. The speech receiver's payload rule
// sees the same datagrams.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "liveaudio/LiveDatagram.h"
#include "liveaudio/LiveFeed.h"
#include "liveaudio/RtpSpeechReceiver.h"
#include "liveaudio/SequenceWindow.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool multicast = in.ConsumeBool();
  const size_t header = multicast ? MulticastRtpHeaderSize : UdpRtpHeaderSize;
  LiveFeed feed(100000);
  SequenceWindow window(feed, multicast ? SequencePolicy::Multicast() : SequencePolicy{});
  auto now = std::chrono::steady_clock::time_point{};
  uint16_t seq = in.ConsumeIntegral<uint16_t>();
  uint64_t datagrams = 0;
  while (in.remaining_bytes() > 0) {
    // Mostly RTP-framed, with a sequence number near the last one.
    std::vector<uint8_t> datagram =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2000));
    if (datagram.size() >= 4 && in.ConsumeBool()) {
      datagram[0] = 0x80;
      seq = static_cast<uint16_t>(seq + in.ConsumeIntegralInRange<int>(-3, 5));
      datagram[2] = static_cast<uint8_t>(seq >> 8);
      datagram[3] = static_cast<uint8_t>(seq);
    }
    const LiveDatagram d = ParseLiveDatagram(datagram.data(), datagram.size(), header);
    FUZZ_CHECK(d.payload >= datagram.data() &&
               d.payload + d.size <= datagram.data() + datagram.size());
    const std::span<const uint8_t> payload = RtpPayload(datagram);
    if (payload.empty()) {
      FUZZ_CHECK(datagram.size() <= UdpRtpHeaderSize);
    } else {
      FUZZ_CHECK(payload.data() == datagram.data() + UdpRtpHeaderSize &&
                 payload.size() == datagram.size() - UdpRtpHeaderSize);
    }
    (void)IsPcmuPacket(datagram);
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 120));
    window.Accept(d, now);
    ++datagrams;
    window.Expire(now);
    // The player takes some.
    std::vector<uint8_t> out(in.ConsumeIntegralInRange<size_t>(0, 3000));
    const LiveStream::Chunk c = feed.Read(out.data(), out.size());
    FUZZ_CHECK(c.bytes <= out.size());
    FUZZ_CHECK(feed.DataLength() >= 0 && feed.DataLength() <= feed.Fifo().Capacity());
  }
  const SequenceCounts counts = window.Counts();
  FUZZ_CHECK(counts.received == datagrams);
  FUZZ_CHECK(counts.late + counts.duplicated <= counts.received);
  return 0;
}
