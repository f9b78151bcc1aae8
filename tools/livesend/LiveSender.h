#pragma once
// Live-audio senders for commissioning and tests: MP3 at real-time pace to a
// unicast port or a multicast group, raw or RTP-framed; G.711 mu-law RTP
// speech from a WAV file; a datagram flood. Everything runs on the caller's
// thread and returns when sent; failures throw std::runtime_error.
#include <cstdint>
#include <string>
#include <vector>

struct TSendTarget {
  std::string address;  // IPv4, unicast or multicast
  uint16_t port = 0;
  int ttl = 1;          // multicast hops
};

// Deliberate damage for tests, drawn from a seeded generator so runs repeat.
struct TImpairment {
  double loss = 0;     // share of datagrams never sent
  double reorder = 0;  // share sent after their successor
  double repeat = 0;   // share sent twice
  uint32_t seed = 1;
};

// A pause in sending: the stream's clock and numbering run on.
struct TSendGap {
  double atSeconds = 0;
  double lengthSeconds = 0;
};

enum class TMarker { None, First, All };

struct TMp3SendOptions {
  bool rtp = true;
  bool mpaHeader = false;  // 4 more header bytes (RFC 2250), as multicast channels carry
  uint8_t payloadType = 14;
  TMarker marker = TMarker::None;
  uint16_t firstSequence = 1;
  int framesPerDatagram = 1;
  double speed = 1.0;  // 0: as fast as possible
  TImpairment impairment;
  std::vector<TSendGap> gaps;
};

struct TMuLawSendOptions {
  uint16_t firstSequence = 1;
  bool markFirst = true;
  TImpairment impairment;
  std::vector<TSendGap> gaps;
};

struct TSendReport {
  int datagrams = 0;
  double seconds = 0;  // media duration sent
};

TSendReport SendMp3File(const std::string& path, const TSendTarget& target,
                        const TMp3SendOptions& options);
TSendReport SendMuLawWav(const std::string& path, const TSendTarget& target,
                         const TMuLawSendOptions& options);
// `rate` datagrams per second of `size` random bytes (RTP-framed with rising
// numbers when rtpHeader > 0) for `seconds`.
TSendReport SendFlood(const TSendTarget& target, int rate, double seconds, size_t size,
                      size_t rtpHeader, uint32_t seed);

// Standard G.711 mu-law encoding of one 16-bit sample.
uint8_t LinearToMuLaw(int16_t sample);
