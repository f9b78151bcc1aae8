// The service module's settings check: the settings file is read again once
// per pass of the main loop and what changed is acted on.
#include <chrono>
#include <thread>

#include "common/globals.h"
#include "common/kestlogging.h"
#include "common/soundoutput.h"
#include "service/audioservice.h"

void TOrdwynClient::CheckSettings(const TSettingsSnapshot& snapshot) {
  // A file that is missing, not a regular file, unreadable or still being
  // written changes nothing this pass.
  if (!settingsFileGuard.Settled(SettingsFilePath())) return;
  ReadSettingsIniContent(settingsFileGuard.Content());
  const TSettingsChanges changed = CompareSettings(snapshot, TakeSettingsSnapshot());

  if (changed.soundDevice) {
    LogLine("Sound device changed to: " + LogSafe(Settings.SoundDeviceName.get()));
    InitSoundOutput();
  }

  if (changed.rtpSwitchedOn) {
    if (rtpreceiver) {
      // The old receiver lets go of its port before the new one takes it.
      rtpreceiver->lstopped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stoppedrtpreceivers.push_back(std::move(rtpreceiver));
    }
    rtpreceiver = TRTPReceiveKest::CreateIt(Settings.RTPPort);
  } else if (changed.rtpSwitchedOff && rtpreceiver) {
    // Still held: switching on again waits for it, the shutdown finds it finished.
    rtpreceiver->lstopped = true;
  }
  ReleaseStoppedRtpReceivers(false);

  // The session ends; the monitor drops it and connects to the new address.
  if (changed.server) DisconnectServer();

  if (changed.ports && Settings.RealTimeAudio) {
    LogLine("AudioService - New settings detected");
    // Every listener goes, the one on the old RealTimePort too, and the
    // start-up's listeners come back on the new ports.
    StopUdpListeners();
    StartUdpListeners();
  }
}
