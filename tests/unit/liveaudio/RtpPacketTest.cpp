// The speech receiver's view of a datagram: whether it is PCMU and where its
// payload lies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "liveaudio/RtpSpeechReceiver.h"

namespace {

// One datagram and the expected verdict: PCMU or not, and how many bytes follow the 12-byte
// header.
struct PacketCase {
  const char* name;
  std::vector<uint8_t> datagram;
  bool pcmu;
  size_t payloadSize;  // 0: no payload
};

// Byte 0 of 0x80 is RTP version 2 without padding, extension or CSRCs, so the payload begins at
// byte 12; byte1 holds the marker bit and the payload type.
std::vector<uint8_t> Rtp(uint8_t byte1, size_t payload) {
  std::vector<uint8_t> d(12 + payload, 0x55);
  d[0] = 0x80;
  d[1] = byte1;
  return d;
}

TEST(RtpPacket, PcmuAndPayloadOfEachShape) {
  const PacketCase cases[] = {
      {"empty", {}, false, 0},
      {"one byte", {0x80}, false, 0},
      {"two bytes of PCMU", {0x80, 0x00}, true, 0},
      {"header only", Rtp(0, 0), true, 0},
      {"one payload byte", Rtp(0, 1), true, 1},
      {"a 20 ms frame", Rtp(0, 160), true, 160},
      {"marker bit with PCMU", Rtp(0x80, 160), true, 160},
      {"A-law", Rtp(8, 160), false, 160},
      {"MPEG audio behind a marker", Rtp(0x80 | 14, 160), false, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPcmuPacket(c.datagram), c.pcmu);
    const std::span<const uint8_t> payload = RtpPayload(c.datagram);
    EXPECT_EQ(payload.size(), c.payloadSize);
    // An empty payload has no position to check; otherwise the span must point into the datagram
    // itself, 12 bytes in.
    if (!payload.empty()) {
      EXPECT_EQ(payload.data(), c.datagram.data() + 12);
    }
  }
}

}  // namespace
