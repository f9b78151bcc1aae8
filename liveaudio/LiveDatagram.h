#pragma once
// The live-audio datagram of the unicast and multicast receivers, apart from
// sockets and threads: which kind it is, its sequence number, and which of its
// bytes are MP3 data.
//
// Threads: pure functions on the caller's thread. Nothing throws except
// std::bad_alloc from OutOfOrderLine.
#include <cstddef>
#include <cstdint>
#include <string>

// RTP-framed datagrams start with 0x80 and carry this many header bytes.
constexpr size_t UdpRtpHeaderSize = 12;
constexpr size_t MulticastRtpHeaderSize = 16;  // 12 + the 4-byte MPEG audio header
// Above this many held bytes the multicast receiver drops what it holds.
constexpr int32_t MulticastClearThreshold = 90000;

struct LiveDatagram {
  bool rtp = false;      // RTP-framed; a raw datagram is MP3 data whole
  bool restart = false;  // marker with a payload type other than 0: a new numbering
  uint16_t seq = 0;
  const uint8_t* payload = nullptr;  // inside the caller's datagram
  size_t size = 0;
};

// RTP-framed when longer than `rtpHeaderSize` and starting with 0x80.
LiveDatagram ParseLiveDatagram(const uint8_t* data, size_t len, size_t rtpHeaderSize);

// How far `to` lies ahead of `from` in 16-bit serial-number arithmetic: up
// to 32767 ahead is newer (positive), anything else is behind (negative), so
// the numbering runs on through 65535 to 0.
int SequenceDistance(uint16_t from, uint16_t to);

std::string OutOfOrderLine(int32_t seq);
