#pragma once
// Where a device thread's mixed audio goes: S16 stereo frames at the device
// rate. One backend per file (AlsaSink, WavFileSink, MemorySink); which one a
// device uses is chosen by MakeAudioSink from the sink setting.
//
// Threads: a sink is created and opened by whoever opens the device, then
// used only by that device's thread. Nothing throws except std::bad_alloc.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class TAudioSink {
 public:
  virtual ~TAudioSink() = default;
  // Opens the output; on failure returns false and sets *error to an
  // audio-library error code.
  virtual bool Open(int rate, int bufferMs, int* error) = 0;
  virtual void Close() = 0;
  // Writes all `frames` or gives up: false when the output is lost. May wait
  // for room, but returns within about a second and soon after `stop` is set.
  virtual bool Write(const int16_t* stereo, int frames, const std::atomic<bool>& stop) = 0;
  // Frames written that the output has not played yet, or 0 for an output that
  // takes data at once (no clock of its own): the device thread then keeps
  // real-time pace by itself.
  virtual long Queued() { return 0; }
  // False for the memory sink: the device thread writes as fast as its sources
  // deliver and never pads with silence.
  virtual bool Paced() const { return true; }
};

struct TSinkTarget {
  int position = 0;     // device position, 0 the default device
  std::string pcmName;  // what ALSA opens
};

// sinkSpec: "alsa" (or empty), "wav:<dir>" or "wav:<file.wav>", "memory".
std::unique_ptr<TAudioSink> MakeAudioSink(const std::string& sinkSpec, const TSinkTarget& target);

std::unique_ptr<TAudioSink> MakeAlsaSink(const std::string& pcmName);
std::unique_ptr<TAudioSink> MakeWavFileSink(const std::string& path);
std::unique_ptr<TAudioSink> MakeMemorySink(const std::string& pcmName);
