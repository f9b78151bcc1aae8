#pragma once
// A sound file opened for playback: decodes from start to end, handing out
// float audio (one or two channels) as it goes.
//
// Threads: opened on one thread, decoded on another (one at a time). Nothing
// throws except std::bad_alloc and what the audio callback throws; a file
// that turns out damaged part-way simply ends there.
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/PcmRing.h"

class FileDecoder {
 public:
  // Return false to stop decoding.
  using AudioFn = std::function<bool(const PcmFormat&, const float* data, size_t frames)>;
  virtual ~FileDecoder() = default;
  // The playback thread: decodes from the start to the end of the file (or
  // until onAudio returns false), calling onAudio as it goes; blocks as long
  // as onAudio does. A read error ends decoding there, silently.
  virtual void DecodeAll(const AudioFn& onAudio) = 0;
};

// Null when the file cannot be opened (as MP3: when it holds no MP3 frame).
std::unique_ptr<FileDecoder> OpenMp3FileDecoder(const std::string& path);
std::unique_ptr<FileDecoder> OpenSndFileDecoder(const std::string& path);
