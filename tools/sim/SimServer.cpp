/*
 * Returns a payload unchanged when it has no control byte; otherwise its length plus its first
 * sixteen bytes in hex, with " ..." marking anything longer.
 */
#include "tools/sim/SimServer.h"

std::string Printable(const std::string& payload) {
  bool text = true;
  for (unsigned char c : payload)
    if (c < 0x20 || c == 0x7f) text = false;
  if (text) return payload;
  static const char* hex = "0123456789abcdef";
  std::string out = std::to_string(payload.size()) + " bytes:";
  for (size_t i = 0; i < payload.size() && i < 16; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    out += ' ';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  if (payload.size() > 16) out += " ...";
  return out;
}
