#include "platform/system/CodePage.h"

#include <cstdint>

namespace {
// Code points of bytes 0x80..0x9F; 0 where Windows-1252 has no character.
const uint16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                            0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string Win1252ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    uint32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = kHigh[c - 0x80] ? kHigh[c - 0x80] : c;
    appendUtf8(out, cp);
  }
  return out;
}

std::string Utf8ToWin1252(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    std::size_t len;
    uint32_t least;  // the smallest code point this length may carry
    if (c < 0x80) {
      cp = c;
      len = 1;
      least = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
      least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
      least = 0x10000;
    } else {
      // A stray continuation byte, an overlong lead (C0, C1) or no lead at all.
      out += '?';
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < text.size(); ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += k;
    // Overlong forms, surrogates and values past U+10FFFF are not characters:
    // accepting them would let "C0 AF" slip a '/' past a check on the text.
    if (k < len || cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out += '?';
      continue;
    }
    char mapped = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      mapped = static_cast<char>(cp);
    } else if (cp < 0xA0 && kHigh[cp - 0x80] == 0) {
      // The five bytes without a character decode to their own code point;
      // they encode back to themselves so the round trip holds.
      mapped = static_cast<char>(cp);
    } else {
      for (int h = 0; h < 32; ++h)
        if (kHigh[h] == cp) mapped = static_cast<char>(0x80 + h);
    }
    out += mapped;
  }
  return out;
}
