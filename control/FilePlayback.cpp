#include "control/FilePlayback.h"

#include <cctype>
#include <filesystem>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "common/StatusLine.h"

namespace fs = std::filesystem;

namespace {

// The last three letters in upper case when the name is longer than four.
std::string KindOf(const std::string& name) {
  if (name.size() <= 4) return {};
  std::string kind = name.substr(name.size() - 3);
  for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kind;
}

}  // namespace

FilePlayback::FilePlayback() {
  output_.Latency = std::chrono::milliseconds(300);
}

void FilePlayback::Stop() {
  output_.Stop();
}

AudioFileInput& FilePlayback::InputFor(const std::string& path, const std::string& wireName) {
  std::error_code ec;
  // A file we may not look at is as good as missing.
  const bool exists = fs::exists(path, ec);
  if (KindOf(wireName) == "MP3") {
    mp3Input_.SetFileName(path);
    if (!exists) {
      LogLine("ClientThread: Unable to find audio file: " + LogSafe(path));
    } else if (!mp3Input_.Valid()) {
      LogLine("ClientThread: Invalid or missing audio file: " + LogSafe(path));
    }
    return mp3Input_;
  }
  wavInput_.SetFileName(path);
  if (!exists) LogLine("ClientThread: Unable to find audio file: " + LogSafe(path));
  return wavInput_;
}

void FilePlayback::Play(const std::string& path, const std::string& wireName, bool lookupDevice) {
  // Synchronous: the inputs are free to be pointed at the new file.
  output_.Stop();
  output_.SetInput(&InputFor(path, wireName));
  if (lookupDevice) {
    // Index 0 is the default entry of the list; the output's default is -1.
    const int32_t index = FindSoundDevice(Settings.SoundDeviceName.get(), true);
    output_.SetDeviceNumber(index >= 1 ? index : -1);
  }
  // A device that cannot be opened now is said so, not reported as playing.
  if (const AudioError error = output_.Run(); error != AudioError::None) {
    LogLine("ClientThread: Unable to start audio output: " + AudioErrorText(error));
    return;
  }
  ServiceStatus().FileStarted(fs::path(path).filename().string());
  LogLine("ClientThread: Audio output started");
}
