#pragma once
// The output devices: position 0 the default device, then the system's own
// in its order, at most 16 in all. On Linux those are the hinted ALSA
// playback PCMs; on Windows the active render endpoints, by the names Windows
// shows for them.
//
// Threads: both functions from any thread; EnumerateAudioDevices asks the
// system afresh each call. Neither throws except std::bad_alloc.
#include <string>
#include <vector>

struct AudioDeviceInfo {
  std::string name;     // one-line display name
  std::string pcmName;  // what the system's sink opens: an ALSA PCM name or a
                        // Windows endpoint ID; "default" for position 0
  std::string idText;   // 32-bit hash of pcmName in decimal; "0" for position 0
};

constexpr int MaxAudioDevices = 16;
std::vector<AudioDeviceInfo> EnumerateAudioDevices();
// Position 0: "Default" on Linux, "Primary Sound Driver" on Windows, as the
// sound device lists there have always named it.
AudioDeviceInfo DefaultAudioDevice();

// FNV-1a of a device's system name: the same name gives the same ID text on
// every machine and in every run.
std::string DeviceIdText(const std::string& pcmName);
