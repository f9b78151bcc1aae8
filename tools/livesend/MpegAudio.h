#pragma once
// MPEG audio (layers I-III, MPEG-1/2/2.5) frame headers, enough to cut an MP3
// file into frames and pace them at their play-out rate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct MpegFrameInfo {
  size_t length = 0;   // bytes of the whole frame, header included
  int sampleRate = 0;  // Hz
  int samplesPerFrame = 0;
  int bitrateKbps = 0;
  double DurationSeconds() const { return double(samplesPerFrame) / sampleRate; }
};

// Decodes the 4-byte header at p; nullopt when it is not a valid frame header.
std::optional<MpegFrameInfo> ParseMpegFrameHeader(const uint8_t* p, size_t available);

struct MpegFrame {
  size_t offset = 0;
  MpegFrameInfo info;
};

// Every frame of an MP3 file in order: an ID3v2 tag at the start is skipped,
// and bytes that are not a frame are stepped over one at a time.
std::vector<MpegFrame> SplitMpegFrames(const std::vector<uint8_t>& file);
