#pragma once
// Why the audio output, a stream or a device could not do what was asked.
#include <cstdint>

enum class AudioError {
  None,
  Driver,         // the device would not open, or stopped taking audio
  Format,         // the device refused the sample format
  Handle,         // the stream was ended by a close of the output
  NotOpen,        // no output is open
  AlreadyOpen,    // an output is open already
  UnknownDevice,  // no device at that position
  Unknown,
};

// The number the log shows for an error. Operators and the tests know these
// numbers ("Could not create BASS stream: 8"), so they never change; this is
// the one place that knows them.
int32_t AudioErrorNumber(AudioError error);
