#pragma once
// Sound output setup: the device list, finding the configured device, and
// opening the audio output on it; the audio errors as the log words them.
//
// Threads: ListSoundDevices and FindSoundDevice from any thread (the service
// thread and the command session); Settings.SoundDevicesLock keeps a rebuild
// of the list from overlapping a search. InitSoundOutput and FreeSoundOutput
// on the service thread. Nothing here throws except std::bad_alloc.
#include <cstdint>
#include <string>

#include "platform/audio/AudioError.h"

// Rebuilds Settings.SoundDevices from the enumerated output devices.
void ListSoundDevices();
// Position of the first device named exactly `name`, or -1 (logged).
int32_t FindSoundDevice(const std::string& name, bool refresh);
// Closes the audio output and opens it again on the device named by
// SoundDeviceName; sets Settings.SoundDevice. Failures are only logged, and
// not at all when `quiet` (a retry of a failure already logged). Returns
// whether the output is open. Also has the engine's device state changes
// logged, one line each way ("Sound device unusable: <name>: <reason>",
// "Sound device available again: <name>").
bool InitSoundOutput(bool quiet = false);
// Closes the output InitSoundOutput opened, ending every live stream on it.
void FreeSoundOutput();
// What the log says for an error.
std::string AudioErrorText(AudioError error);
