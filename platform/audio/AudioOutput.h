#pragma once
// The process's audio output: one open at a time, on one device, for the
// live streams (LiveStream) to play on. Owning an AudioOutput keeps it open;
// destroying it ends every stream made on it (they report stopped, and their
// read functions are never called again).
//
// Threads: Open, the destructor and IsOpen from any thread; nothing throws
// except std::bad_alloc. Open blocks for a check that the device opens (a few
// ms: the device is opened for real while something plays); the destructor
// waits for the read function calls under way (each at most about a second,
// all at once, not in turn).
#include <memory>

#include "platform/audio/AudioError.h"

class AudioOutput {
 public:
  // deviceNumber: -1 or 0 the default device, n >= 1 the device at position n
  // of EnumerateAudioDevices. Null, with the reason in `error`, when an
  // output is open already (AlreadyOpen), the number is unknown
  // (UnknownDevice) or the device does not open (Driver, Format).
  static std::unique_ptr<AudioOutput> Open(int deviceNumber, int rate, AudioError& error);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Whether an output is open now, whoever owns it.
  static bool IsOpen();

  // Tests: the next `count` opens fail with `error` before trying the device,
  // to reach paths a real device seldom takes.
  static void FailNextOpensForTests(int count, AudioError error);
  // Tests: how many forced failures are still to come.
  static int PendingOpenFailuresForTests();

 private:
  AudioOutput() = default;
};
