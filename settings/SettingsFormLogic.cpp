#include "settings/SettingsFormLogic.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

#include "common/LiveSources.h"
#include "platform/system/CodePage.h"
#include "platform/system/IniFile.h"

namespace {
// Device names are held as the Windows code page can hold them: what it
// cannot represent becomes '?'. The text stays UTF-8 so that the window shows
// it and the file stores it as the daemon reads it.
std::string CodePageText(const std::string& text) {
  return Win1252ToUtf8(Utf8ToWin1252(text));
}

// A whole decimal number that fits 32 bits, blanks around it allowed.
std::optional<int32_t> WholeNumber(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string t = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  // The settings file's reader also takes "0x" hexadecimal; a typed entry is decimal only.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  return ParseIniInteger(t);
}

struct NumberCheck {
  const std::string& text;
  int32_t low, high;
  const char* notANumber;
  const char* outOfRange;
};

// The number, or the warning that refuses it.
std::optional<std::string> CheckNumber(const NumberCheck& c, int32_t& value) {
  auto v = WholeNumber(c.text);
  if (!v) return std::string(c.notANumber);
  if (*v < c.low || *v > c.high) return std::string(c.outOfRange);
  value = *v;
  return std::nullopt;
}
}  // namespace

std::string SettingsFormLogic::DeviceIdText(const std::string& idText) {
  if (idText.size() <= 5) return idText;
  return idText.substr(idText.size() - 6, 5);
}

std::vector<std::string> SettingsFormLogic::ListSoundDevices(
    const std::vector<AudioDeviceInfo>& devices) {
  std::vector<SoundDeviceEntry> list;
  std::map<std::string, int> uses;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    SoundDeviceEntry d;
    d.enumeratedName = CodePageText(devices[i].name);
    d.displayName = d.enumeratedName;
    d.idText = CodePageText(DeviceIdText(devices[i].idText));
    d.position = static_cast<int32_t>(i);
    ++uses[d.enumeratedName];
    list.push_back(std::move(d));
  }
  // Every device whose name is shared gets its ID text once, however many
  // devices share the name, so that each entry can be told apart.
  names_.clear();
  for (auto& d : list) {
    if (uses[d.enumeratedName] > 1) d.displayName = d.enumeratedName + "---" + d.idText;
    names_.push_back(d.displayName);
  }
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  Settings.SoundDevices = std::move(list);
  return names_;
}

int SettingsFormLogic::SelectedSoundDevice() const {
  const std::string stored = Settings.SoundDeviceName;
  if (stored.empty()) return names_.empty() ? -1 : 0;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == stored) return static_cast<int>(i);
  return -1;
}

SettingsFormValues SettingsFormLogic::FormValues() {
  SettingsFormValues v;
  v.serverIP = Settings.ServerIP;
  v.serverPort = Settings.ServerPort;
  v.realTimeAudio = Settings.RealTimeAudio;
  v.enableRTP = Settings.EnableRTP;
  v.buffers = std::to_string(Settings.Buffers.load());
  v.realTimePort = std::to_string(Settings.RealTimePort.load());
  v.intercomPort = std::to_string(Settings.IntercomPort.load());
  v.rtpPort = std::to_string(Settings.RTPPort.load());
  v.liveSources = Settings.LiveSources;
  return v;
}

ApplyResult SettingsFormLogic::Apply(const SettingsFormInput& input) {
  Settings.ServerIP = input.serverIP;
  Settings.ServerPort = input.serverPort;
  Settings.RealTimeAudio = input.realTimeAudio;
  Settings.EnableRTP = input.enableRTP;

  // The warning texts are the ones users know, though they name 8000 and 1 as
  // the lowest values; the accepted lows stay 5500 (as the label says) and 0.
  const NumberCheck checks[] = {
      {input.buffers, 5500, 50000, "Warning: Invalid buffer size",
       "Invalid buffer size.  Should be between 8000 and 50000"},
      {input.realTimePort, 0, 65535, "Warning: Invalid port",
       "Warning: Port should be between 1 and 65535"},
      {input.intercomPort, 0, 65535, "Warning: Invalid intercom port",
       "Warning: Intercom port should be between 1 and 65535"},
      {input.rtpPort, 0, 65535, "Warning: Invalid RTP port",
       "Warning: RTP port should be between 1 and 65535"},
  };
  std::atomic<int32_t>* fields[] = {&Settings.Buffers, &Settings.RealTimePort,
                                    &Settings.IntercomPort, &Settings.RTPPort};
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    int32_t value = 0;
    if (auto warning = CheckNumber(checks[i], value)) return {ApplyResult::Kind::Warning, *warning};
    *fields[i] = value;
  }

  // The daemon would keep its last good list and say so in its log; refused
  // here, the administrator learns it while still at the window.
  const LiveSourcesParse sources = ParseLiveSources(input.liveSources);
  if (!sources.list) return {ApplyResult::Kind::Warning, LiveSourcesWarning + sources.problem};
  Settings.LiveSources = input.liveSources;

  // The first entry is the default device, which an empty name stands for.
  const int index = input.soundCardIndex;
  Settings.SoundDeviceName = input.keptSoundDeviceName ? *input.keptSoundDeviceName
                             : index > 0 && static_cast<std::size_t>(index) < names_.size()
                                 ? names_[static_cast<std::size_t>(index)]
                                 : "";

  try {
    WriteSettingsIni();
  } catch (const SettingsWriteError& e) {
    return {ApplyResult::Kind::Error, e.what()};
  }
  return {};
}
