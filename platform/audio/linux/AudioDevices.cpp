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

// FNV-1a: the same name gives the same ID on every machine and in every run.
uint32_t Hash32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::vector<AudioDeviceInfo> EnumerateAudioDevices() {
  std::vector<AudioDeviceInfo> out;
  out.push_back({"Default", "default", "0"});
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
  for (void** h = hints; *h && out.size() < size_t(MaxAudioDevices); ++h) {
    const std::string name = TakeHint(*h, "NAME");
    const std::string desc = TakeHint(*h, "DESC");
    const std::string ioid = TakeHint(*h, "IOID");
    // Only PCMs that someone described are meant to be chosen; the default
    // device is already position 0; input-only PCMs cannot play.
    if (name.empty() || desc.empty() || name == "default" || ioid == "Input") continue;
    out.push_back({OneLine(desc), name, std::to_string(Hash32(name))});
  }
  snd_device_name_free_hint(hints);
  return out;
}
