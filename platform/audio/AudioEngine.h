#pragma once
// The process's one audio engine: opened output devices, each with a device
// thread that mixes its attached sources and writes the mix to a sink.
//
// Sinks. The environment variable ORDWYN_AUDIO_SINK chooses where every
// device's audio goes:
//   alsa (or unset)      the ALSA PCM of the device (position 0: "default");
//   wav:<dir>            <dir>/device<N>.wav for the device at position N,
//                        written in real time;
//   wav:<file.wav>       that file for the default device, <file>-<N>.wav for
//                        the device at position N;
//   memory               kept in memory (TakeMemorySinkAudio), unpaced: the
//                        device thread writes as fast as its sources deliver
//                        and writes nothing while they have nothing.
// WAV files start afresh at a device's first opening in the process; later
// openings add to them. Every sink takes S16 stereo at the device rate.
//
// A device thread keeps real-time pace by itself when its sink takes data at
// once (ALSA file/null plugins, WAV), and follows the device's clock when the
// device queues audio. A device that fails is closed; the thread carries on in
// real time (sources keep playing out) and tries to reopen it every few
// seconds.
//
// Threads: everything here may be called from any thread. Attach and Detach
// are thread-safe; Detach returns only once the device thread no longer
// touches the source. Nothing throws except std::bad_alloc.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/PcmRing.h"

class TAudioDevice {
 public:
  virtual ~TAudioDevice() = default;
  virtual void Attach(const std::shared_ptr<TPcmRing>& ring) = 0;
  virtual void Detach(const std::shared_ptr<TPcmRing>& ring) = 0;
  virtual int Rate() const = 0;
  virtual const std::string& PcmName() const = 0;
  // False while the device is lost (written to nowhere, reopening pending).
  virtual bool Healthy() const = 0;
};

class TAudioEngine {
 public:
  static TAudioEngine& Instance();

  // The device by number (-1 and 0: the default device; n >= 1: position n of
  // EnumerateAudioDevices), opened or shared with its other users; closed
  // when the last holder lets go. Null with an audio-library error code in
  // *error when the number is unknown (BASS_ERROR_DEVICE) or the device
  // cannot be opened.
  std::shared_ptr<TAudioDevice> OpenDevice(int deviceNumber, int rate, int* error);

  // Process-wide settings, read by devices and streams as they run.
  void SetBufferMs(int ms);        // how much audio a device queues ahead
  void SetUpdatePeriodMs(int ms);  // how often a device thread mixes
  void SetStreamBufferMs(int ms);  // how far a stream's decoder reads ahead
  int BufferMs() const { return bufferMs_; }
  int UpdatePeriodMs() const { return updatePeriodMs_; }
  int StreamBufferMs() const { return streamBufferMs_; }

  // Tests: the sink for devices opened from now on, instead of the
  // environment's; empty goes back to the environment.
  void SetSinkForTests(const std::string& sinkSpec);

 private:
  TAudioEngine() = default;
  std::string SinkSpec() const;

  std::atomic<int> bufferMs_{500};
  std::atomic<int> updatePeriodMs_{10};
  std::atomic<int> streamBufferMs_{2000};
  struct State;
  State& state() const;
};

// Tests: the S16 stereo audio the memory sink received for a PCM name since
// the last call (the default device is "default").
std::vector<int16_t> TakeMemorySinkAudio(const std::string& pcmName = "default");
// Tests: while set, the memory sink of that PCM name fails every write and
// open, as a device that has been unplugged.
void SetMemorySinkFailing(const std::string& pcmName, bool failing);
