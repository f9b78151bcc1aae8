#pragma once
// The main loop's settings check: the snapshot taken at the top of each pass,
// what counts as a change after the settings file was read again, and a guard
// against reading a file that another program is still writing.
//
// Threads: the service thread only. Nothing here throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/system/FileContent.h"

struct SettingsSnapshot {
  std::string ServerIP;
  std::string ServerPort;
  int32_t RealTimePort = 0;
  int32_t IntercomPort = 0;
  std::string SoundDeviceName;
  bool EnableRTP = false;
};

// The compared settings as they stand in Settings now.
SettingsSnapshot TakeSettingsSnapshot();

struct SettingsChanges {
  bool soundDevice = false;  // SoundDeviceName, compared exactly (letter case counts)
  bool server = false;       // ServerIP or ServerPort text, compared exactly
  bool ports = false;        // RealTimePort or IntercomPort
  bool rtpSwitchedOn = false;
  bool rtpSwitchedOff = false;
};

SettingsChanges CompareSettings(const SettingsSnapshot& before, const SettingsSnapshot& after);

// Says when the settings file may be read: only once its content has stayed
// the same from one look to the next. A file caught half-way through being
// rewritten (by an editor, a script, a copy) is then never taken for the
// settings; a change takes effect one pass later. A file that had been left
// alone for a few seconds when it was found settled is not read again as long as
// stat shows it unchanged: an idle client only looks at it.
class SettingsFileGuard {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using FileReader =
      std::function<std::optional<std::string>(const std::string& path, std::size_t maxBytes)>;

  // The machine's wall clock (file stamps are wall-clock times) and
  // ReadRegularFile unless given; tests pass a clock they move and a reader
  // that counts.
  explicit SettingsFileGuard(WallClock now = {}, FileReader read = {});

  // Looks at the file; true when it is a readable regular file whose content
  // equals what the previous look saw.
  bool Settled(const std::string& path);
  // What the last look saw (valid after Settled returned true).
  const std::string& Content() const { return *previous_; }
  // The file has been quiet long enough that an unchanged stamp stands for
  // unchanged content: until the next change, nothing new is to be seen in it.
  bool Trusted() const { return trusted_.has_value(); }

 private:
  // How long before the clock's now the file last changed.
  std::chrono::nanoseconds QuietFor(const FileStamp& stamp) const;

  WallClock now_;
  FileReader read_;
  std::optional<std::string> previous_;
  // Set when previous_ stands for the file for as long as it has this stamp.
  std::optional<FileStamp> trusted_;
};
