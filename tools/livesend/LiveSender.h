#pragma once
// Live-audio senders for commissioning and tests: MP3 at real-time pace to a
// unicast port or a multicast group, raw or RTP-framed; G.711 mu-law RTP
// speech from a WAV file; a datagram flood. Everything runs on the caller's
// thread and returns when sent; failures throw std::runtime_error.
#include <cstdint>
#include <string>
#include <vector>

struct SendTarget {
  std::string address;  // IPv4, unicast or multicast
  uint16_t port = 0;
  int ttl = 1;            // multicast hops
  std::string from = {};  // the local address to send from; empty: the system's choice
};

// Deliberate damage for tests, drawn from a seeded generator so runs repeat.
struct Impairment {
  double loss = 0;     // share of datagrams never sent
  double reorder = 0;  // share sent after their successor
  double repeat = 0;   // share sent twice
  uint32_t seed = 1;
};

// A pause in sending: the stream's clock and numbering run on.
struct SendGap {
  double atSeconds = 0;
  double lengthSeconds = 0;
};

enum class Marker { None, First, All };

struct Mp3SendOptions {
  bool rtp = true;
  bool mpaHeader = false;  // 4 more header bytes (RFC 2250), as multicast channels carry
  uint8_t payloadType = 14;
  Marker marker = Marker::None;
  uint16_t firstSequence = 1;
  int framesPerDatagram = 1;
  double speed = 1.0;  // 0: as fast as possible
  Impairment impairment;
  std::vector<SendGap> gaps;
};

struct MuLawSendOptions {
  uint16_t firstSequence = 1;
  bool markFirst = true;
  Impairment impairment;
  std::vector<SendGap> gaps;
  // Held back: what is due within one goes out at its end, all at once
  // (a link or a receiver that stalled), its timestamps unchanged.
  std::vector<SendGap> holds;
};

struct SendReport {
  int datagrams = 0;
  double seconds = 0;  // media duration sent
};

SendReport SendMp3File(const std::string& path, const SendTarget& target,
                       const Mp3SendOptions& options);
SendReport SendMuLawWav(const std::string& path, const SendTarget& target,
                        const MuLawSendOptions& options);
// `rate` datagrams per second of `size` random bytes (RTP-framed with rising
// numbers when rtpHeader > 0, or random ones with randomSequence) for `seconds`.
SendReport SendFlood(const SendTarget& target, int rate, double seconds, size_t size,
                     size_t rtpHeader, uint32_t seed, bool randomSequence = false);
