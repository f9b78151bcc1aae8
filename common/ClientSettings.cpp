/*
 * Fills the shared Settings record at start-up and keeps it in step with the settings file's Main
 * section. LoadDefaultSettings must run first, because a key the file lacks keeps the value
 * already held. RunSettingsStartup then reads the file; if there is none, it imports the legacy
 * registry key and writes a new file. File reads go through readSettingsFrom, whether the text
 * comes from disk or from a caller. Writes merge into the existing file, so its other sections and
 * keys survive.
 */
#include "common/ClientSettings.h"

#include <filesystem>
#include <functional>

#include "platform/system/IniFile.h"
#include "platform/system/Registry.h"
#include "platform/system/SystemInfo.h"

ClientSettings Settings;

namespace {
constexpr const char* kSection = "Main";
// Longer texts are cut to their first 2047 characters; a 3000-character ServerIP keeps 2047.
constexpr std::size_t kMaxText = 2047;

// Runs one read step of the legacy key; a failure leaves that step's fields as they were.
void guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const RegistryError&) {
    // Swallowed: a value that is missing or of another type keeps its default.
  }
}

// An absent key returns current, so the default stays; a key that is present but empty replaces it
// with an empty text.
std::string iniText(const IniFile& ini, const char* key, const std::string& current) {
  auto v = ini.Value(kSection, key);
  if (!v) return current;
  return v->size() > kMaxText ? v->substr(0, kMaxText) : *v;
}

// An absent key, or a value ParseIniInteger rejects, keeps current.
int32_t iniInteger(const IniFile& ini, const char* key, int32_t current) {
  auto v = ini.Value(kSection, key);
  if (!v) return current;
  return ParseIniInteger(*v).value_or(current);
}

// Any integer but 0 reads as true, so "2" is true. The current flag goes in as 1 or 0, so a
// missing or unreadable key keeps it.
bool iniBool(const IniFile& ini, const char* key, bool current) {
  return iniInteger(ini, key, current ? 1 : 0) != 0;
}
}  // namespace

std::string SettingsFilePath() {
  // Plain concatenation relies on AppFolder ending in '/'.
  return Settings.AppFolder.get() + SettingsFileName;
}

// The logging flags are only switched on for the service; for the settings program they keep
// whatever they held.
void LoadDefaultSettings(ProgramKind program) {
  bool service = program == ProgramKind::Service;
  Settings.SoundDeviceType = 1;
  Settings.SoundDevice = service ? -1 : 1;
  Settings.ServerIP = "";
  Settings.ServerPort = DefaultServerPort;
  Settings.RealTimeAudio = true;
  Settings.RealTimePort = 17347;
  Settings.IntercomPort = 3030;
  Settings.Buffers = service ? 12000 : 8000;
  Settings.SoundDeviceName = "";
  Settings.EnableRTP = true;
  Settings.RTPPort = 9106;
  Settings.LiveSources = "";
  Settings.ComputerName = NetBiosComputerName();
  if (service) {
    Settings.LoggingEnabled = true;
    Settings.DetailLogging = true;
  }
}

namespace {
// The read steps on a parsed settings file at `path`.
void readSettingsFrom(IniFile& ini, const std::string& path) {
  guarded([&] {
    auto port = ini.Value(kSection, "ServerPort");
    // There are three cases. An absent key takes the default and leaves the file alone. A present
    // but empty value is repaired on disk with the default. Any other value is taken, cut to
    // kMaxText.
    if (!port) {
      Settings.ServerPort = DefaultServerPort;
    } else if (port->empty()) {
      Settings.ServerPort = DefaultServerPort;
      ini.SetValue(kSection, "ServerPort", DefaultServerPort);
      // This saves to the settings path even when the text came from ReadSettingsIniContent, so
      // reading given content can still change the file on disk.
      ini.Save(path);
    } else {
      Settings.ServerPort = port->size() > kMaxText ? port->substr(0, kMaxText) : *port;
    }
  });
  guarded([&] { Settings.ServerIP = iniText(ini, "ServerIP", Settings.ServerIP); });
  guarded([&] {
    // BuffersReads rises only when Buffers parses, so a waiting receiver sees a fresh stored
    // value. An absent or bad value leaves both fields untouched.
    if (auto v = ini.Value(kSection, "Buffers")) {
      if (auto buffers = ParseIniInteger(*v)) {
        Settings.Buffers = *buffers;
        ++Settings.BuffersReads;
      }
    }
  });
  guarded([&] {
    // Both settings share one step, so if it throws, RealTimePort is skipped along with
    // RealTimeAudio.
    Settings.RealTimeAudio = iniBool(ini, "RealTimeAudio", Settings.RealTimeAudio);
    Settings.RealTimePort = iniInteger(ini, "RealTimePort", Settings.RealTimePort);
  });
  guarded([&] { Settings.IntercomPort = iniInteger(ini, "IntercomPort", Settings.IntercomPort); });
  guarded([&] {
    Settings.SoundDeviceName = iniText(ini, "SoundDeviceName", Settings.SoundDeviceName);
  });
  guarded([&] { Settings.EnableRTP = iniBool(ini, "EnableRTP", Settings.EnableRTP); });
  guarded([&] { Settings.RTPPort = iniInteger(ini, "RTPPort", Settings.RTPPort); });
  // A key removed from the file means every sender again, unlike the others:
  // an absent key is the default the setting is described by.
  guarded([&] { Settings.LiveSources = iniText(ini, "LiveSources", ""); });
}
}  // namespace

void RequestSettingsRead() {
  std::lock_guard<std::mutex> g(Settings.ReadWantedLock);
  // Nothing happens while no callback is installed. The callback runs under ReadWantedLock, so it
  // must not call back into this function.
  if (Settings.ReadWanted) Settings.ReadWanted();
}

bool ReadSettingsIni() {
  const std::string path = SettingsFilePath();
  IniFile ini;
  // A file that is missing or cannot be read changes nothing.
  if (!ini.Load(path)) return false;
  readSettingsFrom(ini, path);
  return true;
}

void ReadSettingsIniContent(const std::string& content) {
  IniFile ini;
  // Parse's result is not checked, so content that yields no keys leaves every field as it was,
  // except ServerPort, which falls back to the default.
  ini.Parse(content);
  readSettingsFrom(ini, SettingsFilePath());
}

void WriteSettingsIni() {
  const std::string path = SettingsFilePath();
  IniFile ini;
  // An error from exists lands in ec and counts as no file, so the file is built from scratch.
  std::error_code ec;
  // Other sections and keys must survive; a file that exists but cannot be
  // read is not replaced blindly.
  if (std::filesystem::exists(path, ec) && !ini.Load(path))
    throw SettingsWriteError("Unable to write to " + path);
  // load() is needed because std::to_string has no overload for atomics.
  ini.SetValue(kSection, "SoundDeviceType", std::to_string(Settings.SoundDeviceType.load()));
  ini.SetValue(kSection, "SoundDevice", std::to_string(Settings.SoundDevice.load()));
  ini.SetValue(kSection, "ServerIP", Settings.ServerIP);
  ini.SetValue(kSection, "ServerPort", Settings.ServerPort);
  ini.SetValue(kSection, "RealTimeAudio", Settings.RealTimeAudio ? "1" : "0");
  ini.SetValue(kSection, "RealTimePort", std::to_string(Settings.RealTimePort.load()));
  ini.SetValue(kSection, "IntercomPort", std::to_string(Settings.IntercomPort.load()));
  ini.SetValue(kSection, "Buffers", std::to_string(Settings.Buffers.load()));
  ini.SetValue(kSection, "SoundDeviceName", Settings.SoundDeviceName);
  ini.SetValue(kSection, "EnableRTP", Settings.EnableRTP ? "1" : "0");
  ini.SetValue(kSection, "RTPPort", std::to_string(Settings.RTPPort.load()));
  const std::string liveSources = Settings.LiveSources;
  if (!liveSources.empty() || ini.Value(kSection, "LiveSources"))
    ini.SetValue(kSection, "LiveSources", liveSources);
  if (!ini.Save(path)) throw SettingsWriteError("Unable to write to " + path);
}

void ReadSettingsRegistry(ProgramKind program) {
  Registry reg;
  reg.OpenKey(LegacyRegistryKey, true);
  // The service writes its own device defaults into the key before reading. It also repairs an
  // absent or empty ServerPort there with the default.
  if (program == ProgramKind::Service) {
    reg.WriteDWord("SoundDeviceType", Settings.SoundDeviceType);
    reg.WriteInteger("SoundDevice", Settings.SoundDevice);
    std::string port;
    try {
      port = reg.ReadString("ServerPort");
    } catch (const RegistryError&) {
      port.clear();
    }
    if (port.empty()) {
      port = DefaultServerPort;
      reg.WriteString("ServerPort", port);
    }
    Settings.ServerPort = port;
    guarded([&] { Settings.ServerIP = reg.ReadString("ServerIP"); });
    // The service reads Buffers in this branch; the settings program reads it after the shared
    // steps below.
    guarded([&] { Settings.Buffers = reg.ReadInteger("Buffers"); });
  } else {
    guarded([&] { Settings.SoundDevice = reg.ReadInteger("SoundDevice"); });
    // Not guarded: a failure here ends the import, keeping what came before.
    Settings.ServerIP = reg.ReadString("ServerIP");
    Settings.ServerPort = reg.ReadString("ServerPort");
  }
  guarded([&] {
    Settings.RealTimeAudio = reg.ReadBool("RealTimeAudio");
    Settings.RealTimePort = reg.ReadInteger("RealTimePort");
  });
  guarded([&] { Settings.IntercomPort = reg.ReadInteger("IntercomPort"); });
  if (program == ProgramKind::SettingsProgram)
    guarded([&] { Settings.Buffers = reg.ReadInteger("Buffers"); });
  guarded([&] { Settings.SoundDeviceName = reg.ReadString("SoundDeviceName"); });
  guarded([&] { Settings.EnableRTP = reg.ReadBool("EnableRTP"); });
  guarded([&] { Settings.RTPPort = reg.ReadInteger("RTPPort"); });
  reg.CloseKey();
}

// A readable file ends start-up without touching the registry or rewriting the file. Otherwise the
// file is written even when the key is absent, which leaves a file of defaults. A
// SettingsWriteError from WriteSettingsIni leaves this function.
void RunSettingsStartup(ProgramKind program) {
  LoadDefaultSettings(program);
  if (ReadSettingsIni()) return;
  try {
    Registry reg;
    if (reg.KeyExists(LegacyRegistryKey)) ReadSettingsRegistry(program);
  } catch (const RegistryError&) {
    // Swallowed: an import that fails part way keeps what it read, and the
    // settings file is written with that all the same.
  }
  WriteSettingsIni();
}
