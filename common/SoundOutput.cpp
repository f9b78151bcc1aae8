#include "common/SoundOutput.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/bass.h"

void ListSoundDevices() {
  // Enumerate outside the lock (ALSA may take a moment), swap in under it.
  const auto found = EnumerateAudioDevices();
  std::vector<SoundDeviceEntry> list;
  list.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    SoundDeviceEntry d;
    d.sounddevicename = found[i].name;
    d.sounddeviceid = int32_t(i);
    d.origsounddevicename = found[i].name;
    d.sounddeviceguid = found[i].idText;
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
    if (d.sounddevicename == name) return d.sounddeviceid;
  return -1;
}

void LogDeviceStateChange(const DeviceStateChange& change) {
  if (change.usable) {
    LogLine("Sound device available again: " + LogSafe(change.deviceName));
    ServiceStatus().SoundProblem("");
  } else {
    const std::string line = "Sound device unusable: " + LogSafe(change.deviceName) + ": " + BassErrorText(change.error);
    LogLine(line);
    ServiceStatus().SoundProblem(line);
  }
}

}  // namespace

int32_t FindSoundDevice(const std::string& name, bool refresh) {
  const int32_t found = FindSoundDeviceQuietly(name, refresh);
  if (found < 0) LogLine("Unable to find sound device: " + LogSafe(name));
  return found;
}

bool InitSoundOutput(bool quiet) {
  AudioEngine::Instance().SetDeviceStateListener(LogDeviceStateChange);
  BASS_Free();
  const std::string name = Settings.SoundDeviceName.get();
  int32_t device = quiet ? FindSoundDeviceQuietly(name, true) : FindSoundDevice(name, true);
  // An empty name asks for the default device; any other that is missing is a problem.
  ServiceStatus().SoundProblem(device == -1 && !name.empty()
                                   ? "\"" + name + "\" not found, playing on the default device"
                                   : "");
  if (device == 0) device = -1;
  Settings.SoundDevice = device;
  const uintptr_t window = Settings.BassWindow;
  if (BASS_Init(device, 44100, 0, window, nullptr)) {
    BASS_Start();
    return true;
  }
  int code = BASS_ErrorGetCode();
  if (code == BASS_ERROR_ALREADY) {
    BASS_Free();
    if (BASS_Init(device, 44100, 0, window, nullptr)) {
      BASS_Start();
      return true;
    }
    code = BASS_ErrorGetCode();
  }
  if (!quiet) LogLine("Unable to initialize sound card: " + BassErrorText(code));
  ServiceStatus().SoundProblem("Unable to initialize sound card: " + BassErrorText(code));
  return false;
}

std::string BassErrorText(int code) {
  static const std::map<int, std::string> texts = {
      {1, "There is insufficent memory."},
      {2, "The file could not be opened."},
      {3, "Driver error"},
      {4, "BASS_ERROR_BUFLOST"},
      {5, "Handle error 5"},
      {6, "The sample format is not supported by the device/drivers. If using the BASS_SAMPLE_FLOAT "
          "flag, it could be that floating-point channels are not supported (ie. no WDM drivers)."},
      {7, "BASS_ERROR_POSITION"},
      {8, "BASS_Init has not been successfully called."},
      {9, "BASS_ERROR_START"},
      {14, "BASS library already initialized"},
      {18, "BASS_ERROR_NOCHAN"},
      {19, "BASS_ERROR_ILLTYPE"},
      {20, "The length must be specified when streaming from memory."},
      {21, "Couldn't initialize 3D support for the stream."},
      {22, "BASS_ERROR_NOEAX"},
      {23, "BASS_ERROR_DEVICE"},
      {24, "BASS_ERROR_NOPLAY"},
      {25, "BASS_ERROR_FREQ"},
      {27, "BASS_ERROR_NOTFILE"},
      {29, "BASS_ERROR_NOHW"},
      {31, "BASS_ERROR_EMPTY"},
      {32, "BASS_ERROR_NONET"},
      {33, "BASS_ERROR_CREATE"},
      {34, "BASS_ERROR_NOFX"},
      {37, "Only decoding streams (BASS_STREAM_DECODE) are allowed when using the \"no sound\" device."},
      {38, "BASS_ERROR_DECODE"},
      {39, "BASS_ERROR_DX"},
      {40, "BASS_ERROR_TIMEOUT"},
      {41, "The file's format is not recognized/supported."},
      {42, "The device/drivers do not support the requested speaker(s), or you're attempting to assign "
           "a stereo stream to a mono speaker."},
      {43, "BASS_ERROR_VERSION"},
      {44, "BASS_ERROR_CODEC"},
  };
  auto it = texts.find(code);
  if (it != texts.end()) return it->second;
  return std::to_string(uint32_t(code));
}
