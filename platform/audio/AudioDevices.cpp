/*
 * Hashes a PCM name byte by byte into decimal ID text.
 */
#include "platform/audio/AudioDevices.h"

#include <cstdint>

std::string DeviceIdText(const std::string& pcmName) {
  uint32_t h = 2166136261u;
  for (unsigned char c : pcmName) {
    h ^= c;
    // Unsigned overflow wraps modulo 2^32, keeping the hash within 32 bits.
    h *= 16777619u;
  }
  return std::to_string(h);
}
