// RTP speech of any numbering, timing and source, as a sender on the network
// may send it, into the speech jitter buffer while the output reads: no
// read goes past what it was given, every count stays sane, and the
// arithmetic on sequence numbers and timestamps never overflows (UBSan
// fails the run where it would).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "liveaudio/SpeechJitterBuffer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
void CheckCounters(const SpeechStreamCounters& c) {
  FUZZ_CHECK(c.received >= 0 && c.lost >= 0 && c.reordered >= 0 && c.late >= 0 &&
             c.duplicated >= 0 && c.ignored >= 0 && c.concealedSamples >= 0);
  FUZZ_CHECK(c.reordered <= c.received);
  (void)CallEndedLine(c);
  (void)CallStatusText(c);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SpeechJitterBuffer jitter;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RtpSpeechHeader h;
  h.sequence = in.ConsumeIntegral<uint16_t>();
  h.timestamp = in.ConsumeIntegral<uint32_t>();
  h.ssrc = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  std::vector<uint8_t> out;
  while (in.remaining_bytes() > 0) {
    // Mostly a stream that moves on as one does; now and then anything at all.
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        h.sequence = in.ConsumeIntegral<uint16_t>();
        break;
      case 1:
        h.timestamp = in.ConsumeIntegral<uint32_t>();
        break;
      case 2:
        h.ssrc = in.ConsumeIntegralInRange<uint32_t>(0, 2);
        break;
      default:
        h.sequence = uint16_t(h.sequence + in.ConsumeIntegralInRange<int>(-4, 6));
        h.timestamp += uint32_t(in.ConsumeIntegralInRange<int>(-800, 1600));
        break;
    }
    const std::vector<uint8_t> pcm =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 300));
    if (const auto ended = jitter.Insert(h, pcm.data(), pcm.size(), now)) CheckCounters(*ended);
    // The output's pull, a few times per packet or not at all.
    for (int reads = in.ConsumeIntegralInRange<int>(0, 3); reads > 0; --reads) {
      const int want = in.ConsumeIntegralInRange<int>(0, 2000);
      out.assign(size_t(want) + 1, 0xA5);
      const int got = jitter.Read(out.data(), want);
      FUZZ_CHECK(got >= 0 && got <= want);
      FUZZ_CHECK(out[size_t(want)] == 0xA5);
    }
    if (const auto ended = jitter.Tick(now)) CheckCounters(*ended);
    CheckCounters(jitter.Counters());
    const double ratio = jitter.RateRatio();
    FUZZ_CHECK(ratio >= 1 - SpeechJitterBuffer::MaxRateChange - 1e-9 &&
               ratio <= 1 + SpeechJitterBuffer::MaxRateChange + 1e-9);
    if (in.ConsumeIntegralInRange<int>(0, 63) == 0) {
      if (const auto ended = jitter.EndCall()) CheckCounters(*ended);
      FUZZ_CHECK(!jitter.InCall());
    }
  }
  return 0;
}
