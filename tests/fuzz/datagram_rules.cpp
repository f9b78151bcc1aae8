// Datagrams of any shape at the unicast and multicast receivers' rules, carried
// out on the receiver's FIFO: what goes in lies inside the datagram, the FIFO
// never holds more than it can, and it holds exactly what the rules put in.
// The speech receiver's payload rule sees the same datagrams.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <span>
#include <vector>

#include "liveaudio/ByteFifo.h"
#include "liveaudio/LiveDatagram.h"
#include "liveaudio/RtpSpeechReceiver.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool multicast = in.ConsumeBool();
  ByteFifo fifo(100000, FifoOverflow::LogAndDrop);
  int32_t lastseq = in.ConsumeIntegral<int32_t>();
  int64_t held = 0;
  while (in.remaining_bytes() > 0) {
    // Mostly RTP-framed, with a sequence number near the last one.
    std::vector<uint8_t> datagram =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2000));
    if (datagram.size() >= 4 && in.ConsumeBool()) {
      datagram[0] = 0x80;
      const uint16_t seq = static_cast<uint16_t>(lastseq + in.ConsumeIntegralInRange<int>(-3, 3));
      datagram[2] = static_cast<uint8_t>(seq >> 8);
      datagram[3] = static_cast<uint8_t>(seq);
    }
    const bool fifoExists = !multicast || in.ConsumeIntegralInRange<int>(0, 50) != 0;
    const DatagramEffect e = multicast
                                 ? MulticastDatagramRule(datagram.data(), datagram.size(), lastseq,
                                                         fifoExists, fifo.DataLength())
                                 : UdpDatagramRule(datagram.data(), datagram.size(), lastseq);
    if (e.append) FUZZ_CHECK(e.offset <= datagram.size() && e.size <= datagram.size() - e.offset);
    const std::span<const uint8_t> payload = RtpPayload(datagram);
    if (payload.empty()) {
      FUZZ_CHECK(datagram.size() <= UdpRtpHeaderSize);
    } else {
      FUZZ_CHECK(payload.data() == datagram.data() + UdpRtpHeaderSize &&
                 payload.size() == datagram.size() - UdpRtpHeaderSize);
    }
    (void)IsPcmuPacket(datagram);
    ApplyDatagramEffect(e, datagram.data(), fifo);
    if (e.clearFirst) held = 0;
    if (e.append && held + static_cast<int64_t>(e.size) <= fifo.Capacity())
      held += static_cast<int64_t>(e.size);
    // The player takes some.
    const int32_t take = in.ConsumeIntegralInRange<int32_t>(0, 3000);
    std::vector<uint8_t> out(static_cast<size_t>(take));
    held -= fifo.ReadBuffer(out.data(), take);
    FUZZ_CHECK(held >= 0 && fifo.DataLength() == held && fifo.DataLength() <= fifo.Capacity());
  }
  return 0;
}
