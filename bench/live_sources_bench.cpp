// The per-datagram cost of the live-source check against what a receiver
// does with every datagram anyway (the sequence rule and the FIFO write), in
// the same run. Prints figures only:
//   build/bench/live_sources_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/LiveSources.h"
#include "liveaudio/ByteFifo.h"
#include "liveaudio/LiveDatagram.h"
#include "liveaudio/LiveSourcePolicy.h"

namespace {

std::shared_ptr<LiveSourcePolicy> Policy(const char* list) {
  auto policy = std::make_shared<LiveSourcePolicy>([](const std::string&) {});
  policy->SetList(ParseLiveSources(list).list.value());
  policy->SetServerAddresses({ParseIPv4Address("10.0.0.1").value()});
  return policy;
}

// The baseline: one 417-byte RTP-framed MP3 datagram through the unicast
// rule into a FIFO that a reader keeps empty.
void DatagramHandling(benchmark::State& state) {
  std::vector<uint8_t> datagram(12 + 417, 0x55);
  datagram[0] = 0x80;
  datagram[1] = 14;
  ByteFifo fifo(100000, FifoOverflow::LogAndDrop);
  std::vector<uint8_t> out(100000);
  int32_t lastSeq = 0;
  uint16_t seq = 1;
  for (auto _ : state) {
    datagram[2] = uint8_t(seq >> 8);
    datagram[3] = uint8_t(seq);
    ++seq;
    ApplyDatagramEffect(UdpDatagramRule(datagram.data(), datagram.size(), lastSeq), datagram.data(),
                        fifo);
    if (fifo.DataLength() > 90000) fifo.ReadBuffer(out.data(), 100000);
  }
}
BENCHMARK(DatagramHandling);

// The check as a receiver's socket runs it: its own gate on a shared policy.
void CheckSender(benchmark::State& state, const char* list, const char* sender) {
  const ::SenderCheck check = LiveSenderCheck(Policy(list));
  const uint32_t from = ParseIPv4Address(sender).value();
  for (auto _ : state) benchmark::DoNotOptimize(check(from));
}
BENCHMARK_CAPTURE(CheckSender, any, "any", "10.77.0.66");
BENCHMARK_CAPTURE(CheckSender, server_admitted, "server", "10.0.0.1");
BENCHMARK_CAPTURE(CheckSender, ten_entries_admitted_last,
                  "10.1.0.0/16, 10.2.0.0/16, 10.3.0.0/16, 10.4.0.0/16, 10.5.0.0/16, "
                  "10.6.0.0/16, 10.7.0.0/16, 10.8.0.0/16, 10.9.0.0/16, server",
                  "10.0.0.1");
// A refused sender is also counted for its once-a-minute line.
BENCHMARK_CAPTURE(CheckSender, refused_and_counted, "server", "10.77.0.66");

}  // namespace

BENCHMARK_MAIN();
