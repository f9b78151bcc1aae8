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

 private:
  void Reset();
  mpg123_handle_struct* mh_ = nullptr;
  PcmFormat format_{};
  bool isFloat_ = true;
  uint64_t frames_ = 0;
};
