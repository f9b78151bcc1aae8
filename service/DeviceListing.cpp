/*
 * Calls ListSoundDevices, then prints every entry of Settings.SoundDevices under its lock as
 * tab-separated position, name and ID text; always returns 0.
 */
#include "service/DeviceListing.h"

#include <mutex>

#include "common/ClientSettings.h"
#include "common/SoundOutput.h"

int PrintSoundDevices(std::ostream& out) {
  ListSoundDevices();
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  for (const auto& d : Settings.SoundDevices)
    out << d.position << '\t' << d.displayName << '\t' << d.idText << '\n';
  return 0;
}
