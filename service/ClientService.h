#pragma once
// The service module: start-up sequence, main loop and shutdown of the
// daemon, on the service thread.
//
// Threads: ServiceExecute and everything it calls run on the service thread.
// Other threads reach the main loop only through its request queue:
// PostControl from the control thread, MulticastConnectionLost from the
// connection threads, suspend announcements from the power-event bus thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/LiveSources.h"
#include "common/SoundOutput.h"
#include "common/SoundOutputRetry.h"
#include "control/ClientHost.h"
#include "liveaudio/LiveSourcePolicy.h"
#include "liveaudio/RtpSpeechReceiver.h"
#include "liveaudio/UnicastLiveReceiver.h"
#include "platform/service/Service.h"
#include "platform/system/FileWatch.h"
#include "platform/thread/RequestQueue.h"
#include "service/MulticastList.h"
#include "service/SettingsWatch.h"
#include "service/SuspendWatch.h"

class TcpClient;
class ConnectionMonitor;
class FilePlayback;

constexpr const char* ServiceVersionText = "Ordwyn Client Service 3.1";

// What other threads ask of the service thread.
// The server connection was lost: every multicast receiver stops.
struct ServerConnectionLost {};
// Something a pass acts on has changed (the settings file, a multicast
// request, a receiver that waits for the stored Buffers): a main loop asleep
// runs its next pass now.
struct PassDue {};
// The machine is about to sleep: the server connection goes, then the answer.
struct SuspendAnnounced {
  SuspendAnswer answer;
};
using ClientRequest = std::variant<ControlRequest, SuspendAnnounced, ServerConnectionLost, PassDue>;

class ClientService : public Service, public ClientHost {
 public:
  ClientService();
  ~ClientService() override;

  // The host of the connection monitor and the command session.
  void RecordMulticastRequest(const MulticastRequest& request) override;
  void PlayFile(const std::string& path, const std::string& wireName, bool lookupDevice) override;
  void StopFile() override;
  void MulticastConnectionLost() override;

  void PostControl(ControlRequest request) override;

 protected:
  void ServiceExecute() override;

 private:
  // First, so that it goes last: every thread that posts has ended by then.
  RequestQueue<ClientRequest> requests_;

  void StartUp();
  void MainLoopPass();
  void ShutDown();
  // Acts on one request; a pause only marks the service paused.
  void HandleRequest(ClientRequest request);
  // The connection losses queued so far, at their step of the pass.
  void TakeConnectionLosses();
  // Control requests and suspend announcements, at once as they come, until
  // `end`; a stop ends the wait, a pause stands still in it. With `wakeable`,
  // a pass that is due (PassDue, a lost connection) ends it too.
  // True when woken before `end`.
  bool TakeUrgentRequests(std::chrono::steady_clock::time_point end, bool wakeable);
  // Whether nothing may change without a notice: the loop can sleep until
  // one comes (or the next timed duty) instead of passing four times a second.
  bool MayIdle();
  bool ServerAddressMayMove() const;
  // When an idle loop has to pass anyway: the watchdog, a trim owed.
  std::chrono::steady_clock::time_point IdleUntil(std::chrono::steady_clock::time_point now) const;
  // Until continue or stop: workers go on, a suspend is still answered at
  // once, the rest stays queued for the main loop without waking it.
  void StandStillWhilePaused();
  void DropConnectionForSuspend(SuspendAnswer& answer);
  void ManageMulticastThreads();
  void StopMulticastThreads();
  void ExitStopMulticastThreads();

  // Settings check, after the connection losses of a pass (ClientServiceSettings.cpp).
  void CheckSettings(const SettingsSnapshot& snapshot);

  std::unique_ptr<SuspendWatch> suspendWatch_;
  SettingsFileGuard settingsFileGuard_;
  // Wakes the loop when the settings file may have changed; null or not
  // Reliable: the loop looks four times a second.
  std::unique_ptr<FileWatch> settingsWatch_;
  static constexpr std::chrono::milliseconds PassPause{250};
  // The longest an idle loop sleeps without a notice: its stat of the
  // settings file is then still taken now and then.
  static constexpr std::chrono::seconds LongestIdle{30};
  bool trimOwed_ = true;  // a pass has run since the last trim
  static constexpr std::chrono::seconds TrimInterval{5};
  std::chrono::steady_clock::time_point nextTrim_{};
  std::chrono::microseconds watchdogInterval_{0};
  std::chrono::steady_clock::time_point nextWatchdog_{};
  // Retries the sound output's initialisation while it has failed.
  SoundOutputRetry soundOutputRetry_{[] { return InitSoundOutput(true); }};

  // Server control channel: the TCP client and the file playback the session
  // drives, made before the monitor starts and released after it has ended.
  void CreateControlChannel();
  void StartConnectionMonitor();
  void DisconnectServer();
  void StopControlChannel();
  std::unique_ptr<TcpClient> tcpClient_;
  std::unique_ptr<FilePlayback> filePlayback_;
  std::unique_ptr<ConnectionMonitor> monitor_;
  // Who may make this client speak: every live receiver checks its senders
  // against it (ClientServiceSources.cpp).
  std::shared_ptr<LiveSourcePolicy> liveSources_ = std::make_shared<LiveSourcePolicy>();
  // Takes LiveSources when its text changed: a value that does not parse is
  // said once and the list in force stays; at start-up the line naming the
  // list in force is written whatever happens.
  void ApplyLiveSources(bool startUp);
  // ServerIP when it is an address, and the peer of the control connection.
  void UpdateServerAddresses();
  // The refused senders' lines that are due, and the status line's total.
  void ReportRejectedSenders();
  std::optional<std::string> liveSourcesText_;  // the text last looked at
  LiveSourceList liveSourceList_;               // the list in force

  // The server's multicast requests and their receivers.
  MulticastList multicastList_{liveSources_};

  // Live audio receivers (ClientServiceLive.cpp).
  void StartUdpListeners();  // start-up, when real-time audio is on
  void StartRtpReceiver();   // start-up, when RTP is on
  void StopUdpListeners();   // shutdown
  void StopRtpReceiver();    // shutdown: asks it to stop, waits up to RtpStopLimit
  // Asks the running RTP receiver to stop and keeps it until it has ended.
  void RetireRtpReceiver();
  // Waits up to `limit` for every retired RTP receiver to release its port.
  bool WaitRtpPortsReleased(std::chrono::milliseconds limit);
  // Starts the receiver that switching RTP on asked for, once the retired
  // ones have released their ports (each pass waits up to RtpSwitchLimit).
  void StartPendingRtpReceiver();
  // Releases the RTP receivers asked to stop that have ended; with `wait`, waits for them.
  void ReleaseStoppedRtpReceivers(bool wait);
  static constexpr std::chrono::milliseconds RtpStopLimit{500};
  static constexpr std::chrono::milliseconds RtpSwitchLimit{200};

  // The listener on RealTimePort is held only so that the exit can join it.
  std::unique_ptr<UnicastLiveReceiver> realTimePortReceiver_;
  std::unique_ptr<UnicastLiveReceiver> realTimeNextPortReceiver_;  // on RealTimePort + 1
  std::unique_ptr<UnicastLiveReceiver> intercomReceiver_;          // on IntercomPort (+ 1)
  std::unique_ptr<RtpSpeechReceiver> rtpReceiver_;
  bool rtpStartPending_ = false;
  // Receivers asked to stop that had not been released when last looked at.
  std::vector<std::unique_ptr<RtpSpeechReceiver>> stoppedRtpReceivers_;
};
