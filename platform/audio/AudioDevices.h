#pragma once
// The output devices: position 0 the default device, then the hinted ALSA
// playback PCMs in ALSA's order, at most 16 in all.
//
// Threads: EnumerateAudioDevices from any thread; it takes ALSA's hint list
// afresh each call and never throws.
#include <string>
#include <vector>

struct AudioDeviceInfo {
  std::string name;     // one-line display name ("Default" for position 0)
  std::string pcmName;  // what ALSA opens
  std::string idText;   // 32-bit hash of pcmName in decimal; "0" for position 0
};

constexpr int MaxAudioDevices = 16;
std::vector<AudioDeviceInfo> EnumerateAudioDevices();
