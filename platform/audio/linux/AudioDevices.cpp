#include "platform/audio/AudioDevices.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

namespace {

// ALSA hands out malloc'd strings.
std::string TakeHint(const void* hint, const char* key) {
  char* v = snd_device_name_get_hint(hint, key);
  if (!v) return {};
  std::string s(v);
  std::free(v);
  return s;
}

// Descriptions come in lines ("card, device\nwhat it is"); lists show one.
std::string OneLine(const std::string& desc) {
  std::string out;
  for (char c : desc) {
    if (c == '\r') continue;
    if (c == '\n') {
      if (!out.empty()) out += ", ";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

AudioDeviceInfo DefaultAudioDevice() {
  return {"Default", "default", "0"};
}

std::vector<AudioDeviceInfo> EnumerateAudioDevices() {
  std::vector<AudioDeviceInfo> out;
  out.push_back(DefaultAudioDevice());
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
  for (void** h = hints; *h && out.size() < size_t(MaxAudioDevices); ++h) {
    const std::string name = TakeHint(*h, "NAME");
    const std::string desc = TakeHint(*h, "DESC");
    const std::string ioid = TakeHint(*h, "IOID");
    // Only PCMs that someone described are meant to be chosen; the default
    // device is already position 0; input-only PCMs cannot play.
    if (name.empty() || desc.empty() || name == "default" || ioid == "Input") continue;
    out.push_back({OneLine(desc), name, DeviceIdText(name)});
  }
  snd_device_name_free_hint(hints);
  return out;
}
