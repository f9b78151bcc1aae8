#include "common/SoundOutput.h"

#include <memory>
#include <mutex>
#include <utility>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"

void ListSoundDevices() {
  // Enumerate outside the lock (ALSA may take a moment), swap in under it.
  const auto found = EnumerateAudioDevices();
  std::vector<SoundDeviceEntry> list;
  list.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    SoundDeviceEntry d;
    d.displayName = found[i].name;
    d.position = int32_t(i);
    d.enumeratedName = found[i].name;
    d.idText = found[i].idText;
    list.push_back(std::move(d));
  }
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  Settings.SoundDevices.swap(list);
}

namespace {

int32_t FindSoundDeviceQuietly(const std::string& name, bool refresh) {
  if (refresh) ListSoundDevices();
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  for (const auto& d : Settings.SoundDevices)
    if (d.displayName == name) return d.position;
  return -1;
}

void LogDeviceStateChange(const DeviceStateChange& change) {
  if (change.usable) {
    LogLine("Sound device available again: " + LogSafe(change.deviceName));
    ServiceStatus().SoundProblem("");
  } else {
    const std::string line = "Sound device unusable: " + LogSafe(change.deviceName) + ": " +
                             AudioErrorText(change.error);
    LogLine(line);
    ServiceStatus().SoundProblem(line);
  }
}

// The service thread's output. Its initialiser reaches the audio output's own
// state first, so that at exit this is closed while that state still lives.
std::unique_ptr<AudioOutput>& HeldOutput() {
  static std::unique_ptr<AudioOutput> held = [] {
    AudioOutput::IsOpen();
    return std::unique_ptr<AudioOutput>();
  }();
  return held;
}

// Another owner's output may just be closing: one more try, as a reopen after
// a close would.
std::unique_ptr<AudioOutput> OpenOutput(int32_t device, AudioError& error) {
  auto output = AudioOutput::Open(device, 44100, error);
  if (!output && error == AudioError::AlreadyOpen) output = AudioOutput::Open(device, 44100, error);
  return output;
}

}  // namespace

int32_t FindSoundDevice(const std::string& name, bool refresh) {
  const int32_t found = FindSoundDeviceQuietly(name, refresh);
  if (found < 0) LogLine("Unable to find sound device: " + LogSafe(name));
  return found;
}

bool InitSoundOutput(bool quiet) {
  AudioEngine::Instance().SetDeviceStateListener(LogDeviceStateChange);
  FreeSoundOutput();
  const std::string name = Settings.SoundDeviceName.get();
  int32_t device = quiet ? FindSoundDeviceQuietly(name, true) : FindSoundDevice(name, true);
  // An empty name asks for the default device; any other that is missing is a problem.
  ServiceStatus().SoundProblem(device == -1 && !name.empty()
                                   ? "\"" + name + "\" not found, playing on the default device"
                                   : "");
  if (device == 0) device = -1;
  Settings.SoundDevice = device;
  AudioError error = AudioError::None;
  HeldOutput() = OpenOutput(device, error);
  if (HeldOutput()) return true;
  const std::string line = "Unable to initialize sound card: " + AudioErrorText(error);
  if (!quiet) LogLine(line);
  ServiceStatus().SoundProblem(line);
  return false;
}

void FreeSoundOutput() {
  HeldOutput().reset();
}

std::string AudioErrorText(AudioError error) {
  switch (error) {
    case AudioError::Driver:
      return "Driver error";
    case AudioError::Format:
      return "The sample format is not supported by the device/drivers. If using the "
             "BASS_SAMPLE_FLOAT flag, it could be that floating-point channels are not "
             "supported (ie. no WDM drivers).";
    case AudioError::Handle:
      return "Handle error 5";
    case AudioError::NotOpen:
      return "BASS_Init has not been successfully called.";
    case AudioError::AlreadyOpen:
      return "BASS library already initialized";
    case AudioError::UnknownDevice:
      return "BASS_ERROR_DEVICE";
    case AudioError::None:
    case AudioError::Unknown:
      break;
  }
  // Without words of its own, an error shows as its number.
  return std::to_string(uint32_t(AudioErrorNumber(error)));
}
