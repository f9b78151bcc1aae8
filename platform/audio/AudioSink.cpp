/*
 * Chooses a sink backend from the sink setting: "memory", "wav:" followed by a file or folder, or
 * the system output for anything else. For WAV sinks, each device position gets its own file.
 */
#include "platform/audio/AudioSink.h"

#include <algorithm>
#include <cctype>

namespace {

bool EndsWithWav(const std::string& s) {
  // The suffix test ignores case. For example, "rec.WAV" at position 2 becomes "rec-2.wav".
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return tail == ".wav";
}

// A file for the default device, "<stem>-<n>.wav" beside it for device n;
// in a folder, device0.wav, device1.wav, ...
std::string WavPathFor(const std::string& where, int position) {
  if (EndsWithWav(where)) {
    if (position == 0) return where;
    return where.substr(0, where.size() - 4) + "-" + std::to_string(position) + ".wav";
  }
  std::string dir = where;
  // A folder "out" at position 0 gives "out/device0.wav". An empty folder gives "device0.wav".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "device" + std::to_string(position) + ".wav";
}

}  // namespace

std::unique_ptr<AudioSink> MakeAudioSink(const std::string& sinkSpec, const SinkTarget& target) {
  if (sinkSpec == "memory") return MakeMemorySink(target.pcmName);
  // rfind at position 0 tests for the "wav:" prefix.
  if (sinkSpec.rfind("wav:", 0) == 0)
    return MakeWavFileSink(WavPathFor(sinkSpec.substr(4), target.position));
  return MakeSystemSink(target.pcmName);
}
