// The service module's settings check: the settings file is read again once
// per pass of the main loop and what changed is acted on.
#include "common/globals.h"
#include "common/kestlogging.h"
#include "common/soundoutput.h"
#include "service/audioservice.h"

void TOrdwynClient::CheckSettings(const TSettingsSnapshot& snapshot) {
  // A file that is missing, not a regular file, unreadable or still being
  // written changes nothing this pass.
  if (!settingsFileGuard.Settled(SettingsFilePath())) return;
  ReadSettingsIni();
  const TSettingsChanges changed = CompareSettings(snapshot, TakeSettingsSnapshot());

  if (changed.soundDevice) {
    LogLine("Sound device changed to: " + Settings.SoundDeviceName.get());
    InitSoundOutput();
  }

  // The session ends; the monitor drops it and connects to the new address.
  if (changed.server) DisconnectServer();

  if (changed.ports && Settings.RealTimeAudio) LogLine("AudioService - New settings detected");
}
