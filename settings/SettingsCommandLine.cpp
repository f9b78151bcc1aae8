/*
 * Runs tolvanecfg's modes without the window, choosing the mode by the first argument. Each mode
 * loads the settings as the window would before it reads or writes them. --set checks every
 * Key=Value pair first, then fills the window's form input from the loaded settings, lays the
 * given values over it and hands it to SettingsFormLogic::Apply, so the window's checks and file
 * writing decide the outcome. Problems become messages on err with status 1, or 2 for usage
 * errors.
 */
#include "settings/SettingsCommandLine.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>

#include "common/ClientSettings.h"
#include "platform/system/IniFile.h"
#include "settings/SettingsFormLogic.h"

namespace {
constexpr const char* kUsage =
    "Usage: tolvanecfg                       open the settings window\n"
    "       tolvanecfg --list-devices        list the sound devices as the window does (* "
    "selected)\n"
    "       tolvanecfg --show                show the settings stored in tolvane.ini\n"
    "       tolvanecfg --set Key=Value...    check and store settings as Apply does\n"
    "       tolvanecfg --help | --version\n"
    "Keys are the names in tolvane.ini, in any letter case: ServerIP, ServerPort,\n"
    "RealTimeAudio, RealTimePort, IntercomPort, Buffers, SoundDeviceName, EnableRTP,\n"
    "RTPPort, LiveSources. Switches take 1 or 0; SoundDeviceName takes a name\n"
    "--list-devices shows (empty for the default device); LiveSources takes any,\n"
    "server, or IPv4 addresses and prefixes separated by commas (empty: any).\n"
    "The running daemon picks up a change by itself.\n";

// The settings file's keys in the order the file has them.
constexpr const char* kStoredKeys[] = {"SoundDeviceType", "SoundDevice",   "ServerIP",
                                       "ServerPort",      "RealTimeAudio", "RealTimePort",
                                       "IntercomPort",    "Buffers",       "SoundDeviceName",
                                       "EnableRTP",       "RTPPort"};
// Keys a file may hold beside those: shown when present, settable.
constexpr const char* kOptionalKeys[] = {"LiveSources"};

// Goes through unsigned char so bytes above 127 reach std::tolower without undefined behaviour.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Every usage error prints the problem, then the full usage text, and yields status 2.
int UsageError(std::ostream& err, const std::string& problem) {
  err << "tolvanecfg: " << problem << "\n" << kUsage;
  return 2;
}

// What the window does when it opens: the settings file, made if it is missing.
bool LoadLikeTheWindow(std::ostream& err) {
  try {
    // Any std::exception from the start-up becomes a message on err and false.
    RunSettingsStartup(ProgramKind::SettingsProgram);
    return true;
  } catch (const std::exception& e) {
    err << "tolvanecfg: " << e.what() << "\n";
    return false;
  }
}

int ListDevices(const AudioDeviceSource& devices, std::ostream& out, std::ostream& err) {
  // Only reads: listing must work for anyone, the file being root's.
  LoadDefaultSettings(ProgramKind::SettingsProgram);
  // The stored values are laid over the defaults; no file is created when there is none.
  ReadSettingsIni();
  SettingsFormLogic logic;
  const auto names = logic.ListSoundDevices(devices());
  // -1 when a stored SoundDeviceName matches no listed name or no device is listed; an empty name
  // marks the first entry.
  const int selected = logic.SelectedSoundDevice();
  for (std::size_t i = 0; i < names.size(); ++i)
    out << (static_cast<int>(i) == selected ? "* " : "  ") << names[i] << "\n";
  if (selected < 0)
    err << "tolvanecfg: no device is listed as SoundDeviceName \"" << Settings.SoundDeviceName.get()
        << "\"; the daemon plays on the default device\n";
  return 0;
}

int Show(std::ostream& out, std::ostream& err) {
  if (!LoadLikeTheWindow(err)) return 1;
  IniFile ini;
  // Reads the file itself rather than Settings, so values print as stored; a stored key missing
  // from the file prints empty, an optional one not at all.
  if (!ini.Load(SettingsFilePath())) {
    err << "tolvanecfg: unable to read " << SettingsFilePath() << "\n";
    return 1;
  }
  for (const char* key : kStoredKeys)
    out << key << "=" << ini.Value("Main", key).value_or("") << "\n";
  for (const char* key : kOptionalKeys)
    if (auto v = ini.Value("Main", key)) out << key << "=" << *v << "\n";
  return 0;
}

// Takes 1/0, true/false, yes/no or on/off in any letter case; anything else, empty text included,
// is no switch.
std::optional<bool> Switch(const std::string& text) {
  const std::string t = Lower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

int Set(const std::vector<std::string>& pairs, const AudioDeviceSource& devices,
        std::ostream& err) {
  if (pairs.empty()) return UsageError(err, "--set needs at least one Key=Value");
  // Checked in full before anything is read or written.
  std::map<std::string, std::string> given;  // canonical key -> value, the last one counts
  for (const auto& pair : pairs) {
    const auto eq = pair.find('=');
    // Only the first '=' splits, so a value may hold '=' and may be empty.
    if (eq == std::string::npos) return UsageError(err, "'" + pair + "' is not Key=Value");
    // Keys match case-insensitively and are kept under the canonical spelling: realtimeport=1
    // RealTimePort=2 is one key, and 2 wins.
    const std::string key = Lower(pair.substr(0, eq));
    const auto same = [&](const char* k) { return Lower(k) == key; };
    const char* const* known = std::find_if(std::begin(kStoredKeys), std::end(kStoredKeys), same);
    const char* const* optional =
        std::find_if(std::begin(kOptionalKeys), std::end(kOptionalKeys), same);
    if (known == std::end(kStoredKeys) && optional == std::end(kOptionalKeys))
      return UsageError(err, "unknown setting '" + pair.substr(0, eq) + "'");
    const std::string name = known != std::end(kStoredKeys) ? *known : *optional;
    // Both are stored keys that --show lists, yet --set refuses them.
    if (name == "SoundDeviceType" || name == "SoundDevice")
      return UsageError(err,
                        name + " is kept by the daemon; choose the device with SoundDeviceName");
    given[name] = pair.substr(eq + 1);
  }
  // Switches are checked before loading, so a bad one leaves the file untouched; the numbers and
  // addresses are checked only by Apply.
  for (const char* name : {"RealTimeAudio", "EnableRTP"})
    if (given.count(name) && !Switch(given[name]))
      return UsageError(err, std::string(name) + " takes 1 or 0, not '" + given[name] + "'");

  if (!LoadLikeTheWindow(err)) return 1;
  SettingsFormLogic logic;
  const auto names = logic.ListSoundDevices(devices());
  SettingsFormInput input;
  // The form starts from the loaded settings, so keys not given keep their stored values when
  // Apply writes them all back.
  static_cast<SettingsFormValues&>(input) = SettingsFormLogic::FormValues();
  input.soundCardIndex = logic.SelectedSoundDevice();
  // Apply writes a kept name back as it is, even one that matches no listed device.
  input.keptSoundDeviceName = Settings.SoundDeviceName.get();
  auto value = [&](const char* key, std::string& field) {
    if (given.count(key)) field = given[key];
  };
  value("ServerIP", input.serverIP);
  value("ServerPort", input.serverPort);
  value("Buffers", input.buffers);
  value("RealTimePort", input.realTimePort);
  value("IntercomPort", input.intercomPort);
  value("RTPPort", input.rtpPort);
  value("LiveSources", input.liveSources);
  if (given.count("RealTimeAudio")) input.realTimeAudio = *Switch(given["RealTimeAudio"]);
  if (given.count("EnableRTP")) input.enableRTP = *Switch(given["EnableRTP"]);
  if (given.count("SoundDeviceName")) {
    const std::string& device = given["SoundDeviceName"];
    const auto found = std::find(names.begin(), names.end(), device);
    // A name must match a listed display name exactly, including the "---" ID suffix of a shared
    // name.
    if (!device.empty() && found == names.end()) {
      err << "tolvanecfg: no sound device is listed as \"" << device
          << "\" (see tolvanecfg --list-devices)\n";
      return 1;
    }
    // Empty or the first entry: the default device, as in the window.
    input.keptSoundDeviceName.reset();
    // Index 0 makes Apply store an empty name, so naming the first listed device stores the
    // default device rather than that name.
    input.soundCardIndex = device.empty() ? 0 : static_cast<int>(found - names.begin());
  }

  const ApplyResult r = logic.Apply(input);
  // A warning and a write error from Apply both end in status 1 with Apply's message.
  if (r.kind == ApplyResult::Kind::Saved) return 0;
  err << r.message << "\n";
  return 1;
}
}  // namespace

std::optional<int> RunSettingsCommandLine(const std::vector<std::string>& args,
                                          const AudioDeviceSource& devices, std::ostream& out,
                                          std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string mode = args[0];
  // Single-dash options (-platform NAME, -style NAME...) belong to the window toolkit.
  if (mode.size() > 1 && mode[0] == '-' && mode[1] != '-') return std::nullopt;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Dispatched before the no-extra-argument check, since --set takes the rest as its pairs.
  if (mode == "--set") return Set(rest, devices, err);
  if (!rest.empty() &&
      (mode == "--help" || mode == "--version" || mode == "--list-devices" || mode == "--show"))
    return UsageError(err, mode + " takes no other argument");
  if (mode == "--help") {
    out << kUsage;
    return 0;
  }
  if (mode == "--version") {
    out << "tolvanecfg (Ordwyn Client Settings) " << ORDWYN_VERSION << "\n";
    return 0;
  }
  if (mode == "--list-devices") return ListDevices(devices, out, err);
  if (mode == "--show") return Show(out, err);
  return UsageError(err, "unknown argument '" + mode + "'");
}
