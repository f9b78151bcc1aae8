#pragma once
// libmpg123 in feed mode: takes MP3 bytes cut anywhere, skips junk of any
// length before, between and inside frames, follows changes of sample rate
// and channel count, and hands out float audio.
//
// Threads: one thread at a time per decoder. Nothing throws except
// std::bad_alloc and what the audio callback throws.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/audio/PcmRing.h"

struct mpg123_handle_struct;

class Mp3Decoder {
 public:
  // Called once per decoded frame; return false to stop feeding.
  using AudioFn = std::function<bool(const PcmFormat&, const float* data, size_t frames)>;

  Mp3Decoder();
  ~Mp3Decoder();
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // Decodes what `size` more bytes complete. False when onAudio asked to stop
  // (or the decoder could not be set up).
  bool Feed(const uint8_t* data, size_t size, const AudioFn& onAudio);
  // Frames decoded so far.
  uint64_t FramesDecoded() const { return frames_; }
  // Starts afresh from the next bytes fed, forgetting what it held (the bit
  // reservoir too): after a break in the stream the next frames must not be
  // built from the audio before it.
  void Restart();
  // Of the last frame decoded; 0 before the first.
  int BytesPerSecond() const { return bytesPerSecond_; }
  int SamplesPerFrame() const { return samplesPerFrame_; }

 private:
  void Reset();
  void ReadFrameInfo();
  mpg123_handle_struct* mh_ = nullptr;
  PcmFormat format_{};
  bool isFloat_ = true;
  uint64_t frames_ = 0;
  int bytesPerSecond_ = 0;
  int samplesPerFrame_ = 0;
};
