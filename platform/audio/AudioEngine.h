#pragma once
// The process's one audio engine: output devices, each with a device thread
// that mixes its attached sources and writes the mix to a sink.
//
// Sinks. The environment variable ORDWYN_AUDIO_SINK chooses where every
// device's audio goes:
//   system (or unset)    the system's output for the device: the ALSA PCM on
//                        Linux, the WASAPI endpoint on Windows ("alsa" and
//                        "wasapi" say the same on either);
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
// Lifecycle. A device's output is opened (on its device thread) when a source
// is attached and released about 5 s after the last one is detached: an idle
// client writes nothing and leaves the card to others. The device queue is
// short (60 ms asked at first, as the device grants it; a sound server's
// sink takes 240 ms) and deepens, up to 240 ms, each time the device runs
// (nearly) dry while a source plays; it steps back at an open after a minute
// without that. What a stream holds ahead lives in the stream's own ring. A
// source that keeps only a short lead (speech) is taken as far as it goes,
// not a whole refill at once: the rest would be silence amid its audio. Detaching a source that has
// not played out (a stop) drops the device queue, so the stop is heard at once (the remaining
// sources are mixed again); one that ended keeps its tail. Opening and closing one PCM is
// serialised per device: a close is complete before the next open of the same name starts.
//
// Loss. A device that cannot be opened or stops taking audio is "unusable":
// its sources play on into nothing in real time (streams still end), and it
// is tried again every 3 s until it opens. The state listener hears of each
// change once, never per retry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioError.h"
#include "platform/audio/PcmRing.h"

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Any thread. Starts playing the ring's audio, opening the output on the
  // device thread if it is closed: never waits for the device, never fails
  // (an unusable device plays the ring into nothing, in real time).
  virtual void Attach(const std::shared_ptr<PcmRing>& ring) = 0;
  // Any thread. Returns once the device thread no longer touches the ring
  // (at most one mix step, a few ms); unless the ring has played out, what
  // the device queue still holds is dropped. Harmless for a ring that is not
  // attached.
  virtual void Detach(const std::shared_ptr<PcmRing>& ring) = 0;
};

// A device became unusable (usable false, with the reason) or usable again.
struct DeviceStateChange {
  std::string deviceName;  // display name (DefaultAudioDevice's for the default device)
  std::string pcmName;
  bool usable = false;
  AudioError error = AudioError::None;
};

class AudioEngine {
 public:
  static AudioEngine& Instance();

  // Any thread. The device by number (-1 and 0: the default device; n >= 1:
  // position n of EnumerateAudioDevices), after checking that its output can
  // be opened now (unless it is open already). Blocks for that open and
  // close (ALSA opens without waiting for a busy device). Null with the
  // reason in `error` when the number is unknown (UnknownDevice) or the
  // output cannot be opened (Driver, Format); the device is then unusable
  // until an open succeeds. Devices live as long as the engine.
  std::shared_ptr<AudioDevice> OpenDevice(int deviceNumber, int rate, AudioError& error);

  // Process-wide settings, any thread, read by streams as they are made.
  // How much decoded audio a stream holds ahead of the device (10 ms to 5 s).
  void SetBufferLength(std::chrono::milliseconds length);
  // A full stream is refilled in steps of this much (5 to 100 ms).
  void SetUpdatePeriod(std::chrono::milliseconds period);
  std::chrono::milliseconds BufferLength() const { return std::chrono::milliseconds(bufferMs_); }
  std::chrono::milliseconds UpdatePeriod() const {
    return std::chrono::milliseconds(updatePeriodMs_);
  }

  // Any thread. Called on the thread that saw the change (a device thread, or
  // the caller of OpenDevice), once per change; it must be quick, must not
  // throw and must not call into the engine. Null: nobody is told.
  void SetDeviceStateListener(std::function<void(const DeviceStateChange&)> listener);

  // Tests: the sink for devices opened from now on, instead of the
  // environment's (an open device lets go of the old one at once and opens
  // the new one if it plays); empty goes back to the environment.
  void SetSinkForTests(const std::string& sinkSpec);
  // Tests: open devices close and reopen their sinks (after a change of the
  // memory sink's settings).
  void ReopenDevicesForTests();
  // Tests: how long an idle device stays open and how often an unusable one
  // is retried; 0 restores the default (5000 and 3000 ms).
  void SetDeviceTimingForTests(int idleCloseMs, int retryMs);

  // For the device threads.
  std::string SinkSpec() const;
  int SinkGeneration() const { return sinkGeneration_; }
  int IdleCloseMs() const { return idleCloseMs_; }
  int RetryMs() const { return retryMs_; }
  void ReportDeviceState(const DeviceStateChange& change);

 private:
  AudioEngine() = default;

  std::atomic<int> bufferMs_{500};
  std::atomic<int> updatePeriodMs_{100};
  std::atomic<int> sinkGeneration_{0};
  std::atomic<int> idleCloseMs_{5000};
  std::atomic<int> retryMs_{3000};
  struct State;
  State& state() const;
};

// Tests: the S16 stereo audio the memory sink received for a PCM name since
// the last call (the default device is "default"). With a clock, what a drop
// threw away before it played is not included.
std::vector<int16_t> TakeMemorySinkAudio(const std::string& pcmName = "default");
// Tests: while set, the memory sink of that PCM name fails every write and
// open, as a device that has been unplugged.
void SetMemorySinkFailing(const std::string& pcmName, bool failing);
// Tests: memory sinks of that PCM name play by a clock of their own with a
// queue of `queueMs`, as a sound card (open devices reopen); < 0: the queue
// the device asks for, as a sound server grants it; 0: unpaced again.
void SetMemorySinkClock(const std::string& pcmName, int queueMs);
// Tests: the next write to that PCM name returns only `ms` after it wrote, as
// if the device thread were kept from the processor that long while the
// clock plays on.
void StallMemorySinkWrite(const std::string& pcmName, int ms);
struct MemorySinkStats {
  int opens = 0;
  int askedMs = 0;  // the device queue asked at the last open
  int drops = 0;
  bool open = false;
  bool overlapping = false;   // ever opened while another sink held it open
  double starvedSeconds = 0;  // with a clock: time it found its queue empty after a write
};
MemorySinkStats MemorySinkStatsOf(const std::string& pcmName = "default");
