#pragma once
// Sound output setup: the device list, finding the configured device, and
// initialising the audio library on it; the library's error codes as texts.
//
// Threads: ListSoundDevices and FindSoundDevice from any thread (the service
// thread and the command session); Settings.SoundDevicesLock keeps a rebuild
// of the list from overlapping a search. InitSoundOutput on the service
// thread. Nothing here throws except std::bad_alloc.
#include <cstdint>
#include <string>

// Rebuilds Settings.SoundDevices from the enumerated output devices.
void ListSoundDevices();
// Position of the first device named exactly `name`, or -1 (logged).
int32_t FindSoundDevice(const std::string& name, bool refresh);
// Frees and initialises the audio library on the device named by
// SoundDeviceName; sets Settings.SoundDevice. Failures are only logged, and
// not at all when `quiet` (a retry of a failure already logged). Returns
// whether the library is initialised. Also has the engine's device state
// changes logged, one line each way ("Sound device unusable: <name>:
// <reason>", "Sound device available again: <name>").
bool InitSoundOutput(bool quiet = false);
std::string BassErrorText(int code);
