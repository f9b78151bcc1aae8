#pragma once
// Where a device thread's mixed audio goes: S16 stereo frames at the device
// rate. One backend per file (the system's own output, AlsaSink or
// WasapiSink, WavFileSink, MemorySink); which one a device uses is chosen by
// MakeAudioSink from the sink setting.
//
// Threads: a sink is made, opened, written, dropped and closed by one device
// at a time, under that device's open lock or on its device thread, never by
// two threads at once. Nothing throws except std::bad_alloc.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/AudioError.h"

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Opens the output for S16 stereo at `rate`, asking for a device queue of
  // about `queueMs` (the sink takes what the device offers near it). Does not
  // wait for a busy device: fails at once. Returns None, or why it failed
  // (Driver, Format).
  virtual AudioError Open(int rate, int queueMs) = 0;
  // Releases the output; harmless when closed. Returns once the device is
  // free for the next Open of the same name, from any sink.
  virtual void Close() = 0;
  // Writes all `frames` or gives up: false when the output is lost. Waits for
  // room only as long as a device that plays takes to make it (about a
  // second at most) and returns soon after `stop` is set.
  virtual bool Write(const int16_t* stereo, int frames, const std::atomic<bool>& stop) = 0;
  // Valid after a successful Open. True when the output plays by a clock of
  // its own (a sound card, a sound server): the device thread keeps
  // QueuedFrames below QueueCapacity and waits while it is full. False when
  // it takes data at once (ALSA file/null plugins, WAV file, memory): the
  // device thread keeps real-time pace by the system clock (or, unpaced, by
  // its sources).
  virtual bool HasOwnClock() const { return false; }
  // Frames written and not yet played (0 without a clock of its own); asks
  // the device without waiting. A device in trouble reports 0: the next
  // Write finds out.
  virtual long QueuedFrames() { return 0; }
  // Frames written and not yet heard, what a sound server holds beyond its
  // client queue included; the device runs dry only when this does. Without
  // a clock of its own 0, like QueuedFrames.
  virtual long PendingFrames() { return QueuedFrames(); }
  // The most frames the device queue holds, as the device granted it at Open.
  virtual long QueueCapacity() const { return 0; }
  // Whether the device thread may refill the queue half of it at a time
  // (fewer wakes); otherwise it tops the queue up in steps of about 10 ms.
  virtual bool RefillsByHalves() const { return true; }
  // Throws away what is queued and not yet played, so that a stopped source
  // falls silent at once; the next Write plays straight away. Never fails.
  virtual void Drop() {}
  // False for the memory sink without a clock: the device thread writes as
  // fast as its sources deliver and never pads with silence. Constant; never
  // blocks.
  virtual bool Paced() const { return true; }
};

struct SinkTarget {
  int position = 0;  // device position, 0 the default device
  // What the system's output opens (AudioDeviceInfo::pcmName): an ALSA PCM
  // name, or a Windows endpoint ID; "default" for the default device.
  std::string pcmName;
};

// sinkSpec: "system" (or anything else), "wav:<dir>" or "wav:<file.wav>",
// "memory".
std::unique_ptr<AudioSink> MakeAudioSink(const std::string& sinkSpec, const SinkTarget& target);

// The system's own output: ALSA on Linux, WASAPI shared mode on Windows.
std::unique_ptr<AudioSink> MakeSystemSink(const std::string& pcmName);
std::unique_ptr<AudioSink> MakeWavFileSink(const std::string& path);
std::unique_ptr<AudioSink> MakeMemorySink(const std::string& pcmName);
