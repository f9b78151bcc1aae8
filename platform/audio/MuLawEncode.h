#pragma once
// Standard G.711 mu-law encoding of one 16-bit sample: what a SIP system's
// sender does; the client itself only decodes (MuLawToUnsigned8). Senders,
// tests and benchmarks share it.
//
// Threads: a pure function, any thread.
#include <cstdint>

inline uint8_t LinearToMuLaw(int16_t sample) {
  constexpr int kBias = 0x84, kClip = 32635;
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  if (s > kClip) s = kClip;
  s += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return uint8_t(~(sign | (exponent << 4) | mantissa));
}
