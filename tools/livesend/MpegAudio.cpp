/*
 * Reads MPEG audio frame headers and cuts a byte buffer into whole frames. ParseMpegFrameHeader
 * takes the version, layer, bit rate and rate indexes from the first three header bytes and
 * derives the sample rate, samples per frame and frame length. SplitMpegFrames skips an ID3v2 tag,
 * then walks the buffer, accepting a header only when its whole frame fits and stepping one byte
 * forward on anything else.
 */
#include "tools/livesend/MpegAudio.h"

namespace {

// Bit rates in kbit/s by [version group][layer][index]; group 0 MPEG-1, 1 MPEG-2/2.5.
constexpr int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr int kRates[3] = {44100, 48000, 32000};

}  // namespace

std::optional<MpegFrameInfo> ParseMpegFrameHeader(const uint8_t* p, size_t available) {
  if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int versionBits = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const int layerBits = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const int bitrateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
      rateIndex == 3)
    return std::nullopt;
  const bool mpeg1 = versionBits == 3;
  const int layer = 4 - layerBits;  // 1, 2 or 3
  MpegFrameInfo f;
  f.bitrateKbps = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex];
  // MPEG-2 halves and MPEG-2.5 quarters the MPEG-1 rate; e.g. rate index 0 gives 22050 Hz for
  // MPEG-2.
  f.sampleRate = kRates[rateIndex] >> (versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2);
  if (layer == 1) {
    f.samplesPerFrame = 384;
    f.length = size_t((12 * f.bitrateKbps * 1000 / f.sampleRate + padding) * 4);
  } else {
    f.samplesPerFrame = (layer == 3 && !mpeg1) ? 576 : 1152;
    // Integer division drops the fraction: a 128 kbit/s MPEG-1 Layer III frame at 44100 Hz is 144
    // * 128000 / 44100 = 417 bytes, or 418 with padding.
    f.length = size_t(f.samplesPerFrame / 8 * f.bitrateKbps * 1000 / f.sampleRate + padding);
  }
  if (f.length < 4) return std::nullopt;
  return f;
}

std::vector<MpegFrame> SplitMpegFrames(const std::vector<uint8_t>& file) {
  std::vector<MpegFrame> frames;
  size_t pos = 0;
  if (file.size() >= 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3') {
    // The tag size is stored in four 7-bit bytes; e.g. 00 00 02 01 gives 257, so frames start at
    // 267, or at 277 when the footer flag is set.
    const size_t tag = (size_t(file[6] & 0x7F) << 21) | (size_t(file[7] & 0x7F) << 14) |
                       (size_t(file[8] & 0x7F) << 7) | size_t(file[9] & 0x7F);
    pos = 10 + tag + ((file[5] & 0x10) ? 10 : 0);
  }
  while (pos + 4 <= file.size()) {
    auto info = ParseMpegFrameHeader(&file[pos], file.size() - pos);
    if (!info || pos + info->length > file.size()) {
      ++pos;
      continue;
    }
    frames.push_back({pos, *info});
    pos += info->length;
  }
  return frames;
}
