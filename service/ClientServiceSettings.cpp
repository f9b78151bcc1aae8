// The service module's settings check: the settings file is read again once
// per pass of the main loop and what changed is acted on.
#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "service/ClientService.h"

void ClientService::CheckSettings(const SettingsSnapshot& snapshot) {
  // A file that is missing, not a regular file, unreadable or still being
  // written changes nothing this pass.
  if (!settingsFileGuard_.Settled(SettingsFilePath())) return;
  ReadSettingsIniContent(settingsFileGuard_.Content());
  const SettingsChanges changed = CompareSettings(snapshot, TakeSettingsSnapshot());
  ApplyLiveSources(false);

  if (changed.soundDevice) {
    LogLine("Sound device changed to: " + LogSafe(Settings.SoundDeviceName.get()));
    soundOutputRetry_.Initialised(InitSoundOutput());
  }

  if (changed.rtpSwitchedOn) {
    // Switching on while a receiver is still held restarts it on the RTPPort
    // of this moment.
    if (rtpReceiver_) RetireRtpReceiver();
    rtpStartPending_ = true;
  } else if (changed.rtpSwitchedOff && rtpReceiver_) {
    // Still held: switching on again retires it, the shutdown finds it finished.
    rtpReceiver_->Terminate();
  }
  StartPendingRtpReceiver();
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

void ClientService::StartPendingRtpReceiver() {
  if (!rtpStartPending_) return;
  // The new receiver binds the port only once the old ones have let go of
  // theirs; one that is slow to do so holds the start over to a later pass
  // instead of leaving the port to nobody.
  if (!WaitRtpPortsReleased(RtpSwitchLimit)) return;
  rtpStartPending_ = false;
  StartRtpReceiver();
}
