#include "service/ClientService.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "common/StatusLine.h"
#include "common/WorkingSet.h"
#include "control/ConnectionMonitor.h"
#include "control/FilePlayback.h"
#include "platform/net/TcpClient.h"

namespace {
// What the main loop takes at once, whatever step of the pass it is in.
using UrgentRequest = OfKind<ControlRequest, SuspendAnnounced>;
// What ends the sleep of an idle main loop.
using WakingRequest = OfKind<ControlRequest, SuspendAnnounced, PassDue, ServerConnectionLost>;
}  // namespace

ClientService::ClientService() : Service("OrdwynClient", "Ordwyn Client", EventSourceName) {}

ClientService::~ClientService() = default;

void ClientService::ServiceExecute() {
  StartUp();
  while (!Terminated()) MainLoopPass();
  try {
    ShutDown();
  } catch (const std::exception& e) {
    // The process ends either way; what stopped the shutdown goes on record.
    EventLogError(std::string("Exiting service failed: ") + e.what());
  }
}

void ClientService::StartUp() {
  try {
    InstallEventSource();
  } catch (const std::exception& e) {
    // Entries still reach the log under the source's name: a registration
    // that cannot be written must not keep announcements from playing.
    EventLogError(std::string("Unable to register the event source: ") + e.what());
  }
  if (Settings.LoggingEnabled) StartServiceLog();
  EventLogInfo("Starting Ordwyn Client");
  LogLine("Starting Ordwyn Client");
  if (Settings.LoggingEnabled) {
    WriteLogHeader();
    LogSettings();
  }
  ApplyLiveSources(true);
  CreateControlChannel();
  soundOutputRetry_.Initialised(InitSoundOutput());
  watchdogInterval_ = WatchdogPingInterval();
  suspendWatch_ = std::make_unique<SuspendWatch>(
      [this](SuspendAnswer answer) { requests_.Post(SuspendAnnounced{std::move(answer)}); });
  UpdateServerAddresses();
  liveSources_->Rejected().SetWake([this] { requests_.Post(PassDue{}); });
  {
    std::lock_guard<std::mutex> g(Settings.ReadWantedLock);
    Settings.ReadWanted = [this] { requests_.Post(PassDue{}); };
  }
  try {
    settingsWatch_ =
        std::make_unique<FileWatch>(SettingsFilePath(), [this] { requests_.Post(PassDue{}); });
  } catch (const std::system_error& e) {
    // The loop then looks at the file four times a second, as it always could.
    LogLine(std::string("Unable to watch the settings file: ") + e.what());
  }
  StartUdpListeners();
  StartConnectionMonitor();
  StartRtpReceiver();
}

void ClientService::MainLoopPass() {
  // This pass is the one they asked for.
  while (requests_.TryTake(OfKind<PassDue>{})) {
  }
  ManageMulticastThreads();
  soundOutputRetry_.Pass();
  const SettingsSnapshot snapshot = TakeSettingsSnapshot();
  TakeConnectionLosses();
  CheckSettings(snapshot);
  UpdateServerAddresses();
  ReportRejectedSenders();
  // The first pass this far means the start-up sequence is behind us.
  ReportReady();
  // The pass's pause; a suspend announcement is handled in it at once, as
  // the connection must be gone before the machine sleeps. While every
  // change reaches the loop as a notice, it sleeps until one comes.
  const auto paused = std::chrono::steady_clock::now();
  const bool idle = MayIdle();
  const bool woken = TakeUrgentRequests(idle ? IdleUntil(paused) : paused + PassPause, idle);
  if (!idle || woken) trimOwed_ = true;
  // Often enough to give a burst's memory back within seconds; every pass
  // would mostly pay for the trim itself, and an idle loop has nothing new
  // to give back.
  const auto now = std::chrono::steady_clock::now();
  if (trimOwed_ && now >= nextTrim_) {
    TrimWorkingSet();
    nextTrim_ = now + TrimInterval;
    trimOwed_ = false;
  }
  ServiceStatus().Refresh(filePlayback_ && filePlayback_->Playing());
  // Fed as often as the service manager asks, not four times a second: each
  // notification wakes it too.
  if (now >= nextWatchdog_) {
    NotifyWatchdog();
    nextWatchdog_ = now + watchdogInterval_;
  }
}

void ClientService::HandleRequest(ClientRequest request) {
  if (const auto* control = std::get_if<ControlRequest>(&request)) {
    ApplyControl(*control);
  } else if (auto* suspend = std::get_if<SuspendAnnounced>(&request)) {
    DropConnectionForSuspend(suspend->answer);
  } else if (std::holds_alternative<ServerConnectionLost>(request)) {
    try {
      StopMulticastThreads();
    } catch (const std::exception& e) {
      // A receiver that fails to stop must not end the main loop.
      LogLine(std::string("Unable to stop the multicast receivers: ") + e.what());
    }
  }
}

void ClientService::TakeConnectionLosses() {
  while (auto request = requests_.TryTake(OfKind<ServerConnectionLost>{}))
    HandleRequest(std::move(*request));
}

bool ClientService::TakeUrgentRequests(std::chrono::steady_clock::time_point end, bool wakeable) {
  while (!Terminated()) {
    if (wakeable && !requests_.WaitQueuedUntil(end, WakingRequest{})) return false;
    auto request = wakeable ? requests_.TryTake(UrgentRequest{})
                            : requests_.WaitTakeUntil(end, UrgentRequest{});
    // A pass is due; a lost connection stays queued for its step of it.
    if (!request) return wakeable;
    HandleRequest(std::move(*request));
    if (Paused()) StandStillWhilePaused();
  }
  return true;
}

bool ClientService::MayIdle() {
  // Without notices of the settings file, or while it is fresh from a change
  // (it is read again until it has settled), and while anything a pass
  // finishes is under way, the loop passes four times a second.
  return settingsWatch_ && settingsWatch_->Reliable() && settingsFileGuard_.Trusted() &&
         !soundOutputRetry_.Pending() && !rtpStartPending_ && stoppedRtpReceivers_.empty() &&
         !(filePlayback_ && filePlayback_->Playing()) && !ServiceStatus().WaitsForRefresh() &&
         liveSources_->Rejected().Quiet() && !ServerAddressMayMove();
}

std::chrono::steady_clock::time_point ClientService::IdleUntil(
    std::chrono::steady_clock::time_point now) const {
  auto until = now + LongestIdle;
  if (watchdogInterval_.count() > 0) until = std::min(until, nextWatchdog_);
  if (trimOwed_) until = std::min(until, nextTrim_);
  return until;
}

void ClientService::StandStillWhilePaused() {
  while (Paused() && !Terminated()) {
    NotifyWatchdog();
    if (auto request = requests_.WaitTake(std::chrono::seconds(1), UrgentRequest{}))
      HandleRequest(std::move(*request));
  }
}

void ClientService::DropConnectionForSuspend(SuspendAnswer& answer) {
  EventLogInfo("Disconnecting client for system hibernation");
  LogLine("Disconnecting client for system hibernation");
  DisconnectServer();
  answer.Give();
}

void ClientService::ManageMulticastThreads() {
  multicastList_.Manage();
}

void ClientService::StopMulticastThreads() {
  multicastList_.StopAll(false);
}

void ClientService::ExitStopMulticastThreads() {
  multicastList_.StopAll(true);
}

void ClientService::RecordMulticastRequest(const MulticastRequest& request) {
  multicastList_.Record(request);
  requests_.Post(PassDue{});
}

void ClientService::PlayFile(const std::string& path, const std::string& wireName,
                             bool lookupDevice) {
  if (filePlayback_) filePlayback_->Play(path, wireName, lookupDevice);
}

void ClientService::StopFile() {
  if (filePlayback_) filePlayback_->Stop();
}

void ClientService::MulticastConnectionLost() {
  requests_.Post(ServerConnectionLost{});
}

void ClientService::PostControl(ControlRequest request) {
  requests_.Post(request);
}

void ClientService::ShutDown() {
  {
    // Receivers still running ask nobody now.
    std::lock_guard<std::mutex> g(Settings.ReadWantedLock);
    Settings.ReadWanted = nullptr;
  }
  settingsWatch_.reset();
  EventLogInfo("Exiting service");
  LogLine("Exiting service");
  DisconnectServer();
  // The bus subscription ends here; a suspend still held is let go.
  suspendWatch_.reset();
  StopUdpListeners();
  StopRtpReceiver();
  StopControlChannel();
  ExitStopMulticastThreads();
  ReleaseStoppedRtpReceivers(true);
  Settings.LoggingEnabled = false;
  StopServiceLog();
}

// --- Server control channel -------------------------------------------------

void ClientService::CreateControlChannel() {
  tcpClient_ = std::make_unique<TcpClient>();
  tcpClient_->ConnectTimeout = std::chrono::milliseconds(1000);
  filePlayback_ = std::make_unique<FilePlayback>();
}

void ClientService::StartConnectionMonitor() {
  monitor_ = ConnectionMonitor::Create(*this, *tcpClient_);
  monitor_->Start();
}

// The session's blocked read returns, so the monitor can end it.
void ClientService::DisconnectServer() {
  if (tcpClient_) tcpClient_->Disconnect(true);
}

// The monitor (and with it the session), the playback the session drove, then
// the TCP client: each after the last one that uses it.
void ClientService::StopControlChannel() {
  try {
    if (monitor_) {
      monitor_->TerminateAndWait();
      monitor_.reset();
    }
  } catch (const std::exception& e) {
    // A monitor that cannot be joined is past stopping; the channel goes all the same.
    LogLine(std::string("Unable to stop the connection monitor: ") + e.what());
  }
  filePlayback_.reset();
  if (tcpClient_) {
    tcpClient_->Disconnect(false);
    tcpClient_.reset();
  }
}
