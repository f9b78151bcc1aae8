#pragma once
// What the settings window does, apart from its widgets: the device list as
// this program shows it, which entry to select, and Apply's validation and
// saving. The window hands in what the user sees and shows what comes back.
//
// Threads: the window's (main) thread only. Apply writes the process-wide
// Settings record and the settings file; it throws nothing (a file that cannot
// be written comes back as an Error result).
#include <optional>
#include <string>
#include <vector>

#include "common/ClientSettings.h"
#include "platform/audio/AudioDevices.h"

// The window's text fields and check boxes.
struct SettingsFormValues {
  std::string serverIP;
  std::string serverPort;
  bool realTimeAudio = true;
  bool enableRTP = true;
  std::string buffers;
  std::string realTimePort;
  std::string intercomPort;
  std::string rtpPort;
  std::string liveSources;  // LiveSources: who may play live audio
};

// The window's entries as the user left them.
struct SettingsFormInput : SettingsFormValues {
  int soundCardIndex = -1;  // selected entry of the device list, -1 for none
  // Stored as it stands instead of the selected entry: a command line that
  // leaves the device alone must not lose one that is unplugged right now.
  std::optional<std::string> keptSoundDeviceName;
};

// The start of Apply's warning for a LiveSources value it refuses.
constexpr const char* LiveSourcesWarning = "Warning: Invalid live audio senders: ";

struct ApplyResult {
  enum class Kind { Saved, Warning, Error };
  Kind kind = Kind::Saved;
  std::string message;  // the warning or error text; empty when saved
};

class SettingsFormLogic {
 public:
  // A device ID text as this program shows it: longer than five characters,
  // the five that end just before the last one; otherwise unchanged.
  static std::string DeviceIdText(const std::string& idText);

  // Rebuilds Settings.SoundDevices from the enumerated devices: names shared
  // by several devices get "---" and the device's ID text. Returns the names
  // in list order, as the drop-down list shows them.
  std::vector<std::string> ListSoundDevices(const std::vector<AudioDeviceInfo>& devices);

  // The entry to select for the stored SoundDeviceName, -1 for none.
  int SelectedSoundDevice() const;

  // The record's values as the window's fields show them.
  static SettingsFormValues FormValues();

  // Takes the entries into Settings, stopping at the first invalid one with
  // its warning; when all are valid writes the settings file.
  ApplyResult Apply(const SettingsFormInput& input);

 private:
  std::vector<std::string> names_;  // the listed names, in list order
};
