#include "service/SettingsWatch.h"

#include <algorithm>

#include "common/ClientSettings.h"
#include "platform/system/FileContent.h"

namespace {
// Far more than any settings file; a bigger one is not ours to read.
constexpr std::size_t kMaxSettingsFile = 1 << 20;
// Longer than the coarsest time stamps a settings folder may sit on (FAT keeps
// 2 s, some network file systems 1 s).
constexpr auto kQuietBeforeTrust = std::chrono::seconds(3);
}  // namespace

SettingsSnapshot TakeSettingsSnapshot() {
  SettingsSnapshot s;
  s.ServerIP = Settings.ServerIP.get();
  s.ServerPort = Settings.ServerPort.get();
  s.RealTimePort = Settings.RealTimePort;
  s.IntercomPort = Settings.IntercomPort;
  s.SoundDeviceName = Settings.SoundDeviceName.get();
  s.EnableRTP = Settings.EnableRTP;
  return s;
}

SettingsChanges CompareSettings(const SettingsSnapshot& before, const SettingsSnapshot& after) {
  SettingsChanges c;
  c.soundDevice = after.SoundDeviceName != before.SoundDeviceName;
  c.server = after.ServerIP != before.ServerIP || after.ServerPort != before.ServerPort;
  c.ports = after.RealTimePort != before.RealTimePort || after.IntercomPort != before.IntercomPort;
  c.rtpSwitchedOn = after.EnableRTP && !before.EnableRTP;
  c.rtpSwitchedOff = !after.EnableRTP && before.EnableRTP;
  return c;
}

SettingsFileGuard::SettingsFileGuard(WallClock now, FileReader read)
    : now_(now ? std::move(now) : WallClock(std::chrono::system_clock::now)),
      read_(read ? std::move(read) : FileReader(ReadRegularFile)) {}

bool SettingsFileGuard::Settled(const std::string& path) {
  // Taken before the read: a change after it shows in the next stamp.
  const std::optional<FileStamp> stamp = StampOfFile(path);
  if (stamp && trusted_ && *stamp == *trusted_) return true;
  trusted_.reset();
  std::optional<std::string> content = read_(path, kMaxSettingsFile);
  const bool settled = content && previous_ && *content == *previous_;
  previous_ = std::move(content);
  // Time stamps move in ticks of the file system: a rewrite soon after the
  // last change may keep the same stamp. Once the file has been quiet for
  // longer than a tick, any later write gives it a new one.
  if (settled && stamp && stamp->regular && QuietFor(*stamp) > kQuietBeforeTrust) trusted_ = stamp;
  return settled;
}

std::chrono::nanoseconds SettingsFileGuard::QuietFor(const FileStamp& stamp) const {
  const std::chrono::nanoseconds lastChange(std::max(stamp.mtimeNs, stamp.ctimeNs));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()) -
         lastChange;
}
