#include "service/ClientService.h"

#include <chrono>
#include <thread>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "common/SoundOutput.h"
#include "common/WorkingSet.h"
#include "control/ConnectionMonitor.h"
#include "control/FilePlayback.h"
#include "platform/net/TcpClient.h"
#include "platform/thread/MainLoop.h"
#include "platform/thread/MessageQueue.h"
#include "platform/thread/Thread.h"

bool IsStopMulticastText(const std::string& text) { return text.rfind("STOPMULTICAST", 0) == 0; }

ClientService::ClientService() : Service("OrdwynClient", "Ordwyn Client", EventSourceName) {}

ClientService::~ClientService() = default;

void ClientService::ServiceExecute() {
  StartUp();
  while (!Terminated()) MainLoopPass();
  try {
    ShutDown();
  } catch (...) {
  }
}

void ClientService::StartUp() {
  try {
    InstallEventSource();
  } catch (const std::exception& e) {
    // The journal needs no registered source: a store we cannot write must
    // not keep announcements from playing.
    EventLogError(std::string("Unable to register the event source: ") + e.what());
  }
  if (Settings.LoggingEnabled) StartServiceLog();
  EventLogInfo("Starting Ordwyn Client");
  LogLine("Starting Ordwyn Client");
  if (Settings.LoggingEnabled) {
    WriteLogHeader();
    LogSettings();
  }
  CreateControlChannel();
  soundOutputRetry.Initialised(InitSoundOutput());
  watchdogInterval = WatchdogPingInterval();
  // Enabled by a suspend announcement and off again once it has run: an idle
  // client does not wake ten times a second to look for one.
  tmMessages = MainLoop::Instance().AddTimer(std::chrono::milliseconds(100), [this] { tmMessagesTimer(); }, false);
  // Made here so that its window belongs to the service thread and its
  // messages are handled whenever this thread pumps.
  svmsg = std::make_unique<PowerHandler>(
      [this] { MainLoop::Instance().SetTimerEnabled(tmMessages, true); });
  StartUdpListeners();
  StartConnectionMonitor();
  StartRtpReceiver();
}

void ClientService::MainLoopPass() {
  ManageMulticastThreads();
  soundOutputRetry.Pass();
  const SettingsSnapshot snapshot = TakeSettingsSnapshot();
  DrainThreadMessages();
  CheckSettings(snapshot);
  ProcessRequests();
  // A suspend announcement is handled during the pause, not only after it:
  // the connection must be gone before the machine sleeps.
  SleepDispatchingWindowMessages(std::chrono::milliseconds(250));
  ProcessRequests();
  // Often enough to give a burst's memory back within seconds; every pass
  // would mostly pay for the trim itself.
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextTrim) {
    TrimWorkingSet();
    nextTrim = now + TrimInterval;
  }
  ServiceStatus().Refresh(fileplayback && fileplayback->Playing());
  // Fed as often as the service manager asks, not four times a second: each
  // notification wakes it too.
  if (now >= nextWatchdog) {
    NotifyWatchdog();
    nextWatchdog = now + watchdogInterval;
  }
}

void ClientService::DrainThreadMessages() {
  QueuedMessage msg;
  while (PeekThreadMessage(msg, WM_USER, WM_USER, true)) {
    try {
      if (IsStopMulticastText(msg.text)) StopMulticastThreads();
    } catch (...) {
      // A receiver that fails to stop must not end the main loop.
    }
  }
}

void ClientService::ManageMulticastThreads() { multicastlist.Manage(); }

void ClientService::StopMulticastThreads() { multicastlist.StopAll(false); }

void ClientService::ExitStopMulticastThreads() { multicastlist.StopAll(true); }

void ClientService::RecordMulticastRequest(const MulticastRequest& request) {
  multicastlist.Record(request);
}

void ClientService::PlayFile(const std::string& path, const std::string& wireName, bool lookupDevice) {
  if (fileplayback) fileplayback->Play(path, wireName, lookupDevice);
}

void ClientService::StopFile() {
  if (fileplayback) fileplayback->Stop();
}

void ClientService::MulticastConnectionLost() {
  PostThreadMessage(ServiceThreadId(), WM_USER, 0, 0, "STOPMULTICAST");
}

void ClientService::ShutDown() {
  EventLogInfo("Exiting service");
  LogLine("Exiting service");
  DisconnectServer();
  try {
    // Joined here: its thread ends at once, the bus subscription with it.
    if (svmsg) svmsg->SignalShutdown();
    svmsg.reset();
  } catch (...) {
  }
  StopUdpListeners();
  StopRtpReceiver();
  // Before the TCP client goes: the timer disconnects it.
  StopMessageTimer();
  StopControlChannel();
  ExitStopMulticastThreads();
  ReleaseStoppedRtpReceivers(true);
  Settings.LoggingEnabled = false;
  StopServiceLog();
}

void ClientService::tmMessagesTimer() {
  auto& loop = MainLoop::Instance();
  const int id = tmMessages;
  // Off before the flag is taken: a suspend announced from here on enables
  // it again.
  loop.SetTimerEnabled(id, false);
  if (Settings.hibernatepending.exchange(false)) {
    EventLogInfo("Disconnecting client for system hibernation");
    LogLine("Disconnecting client for system hibernation");
    DisconnectServer();
  }
}

void ClientService::StopMessageTimer() {
  if (!tmMessages) return;
  auto& loop = MainLoop::Instance();
  const int id = tmMessages;
  // Removed on the main thread, so that the timer is not halfway through its
  // work when what it touches goes away.
  if (!loop.Synchronize([&loop, id] { loop.RemoveTimer(id); })) loop.RemoveTimer(id);
  tmMessages = 0;
}

// --- Server control channel -------------------------------------------------

void ClientService::CreateControlChannel() {
  IdTCPClient1 = std::make_unique<TcpClient>();
  IdTCPClient1->ConnectTimeout = std::chrono::milliseconds(1000);
  fileplayback = std::make_unique<FilePlayback>();
}

void ClientService::StartConnectionMonitor() {
  lmonitor = ConnectionMonitor::CreateIt(*this, *IdTCPClient1);
  lmonitor->Start();
}

// The session's blocked read returns, so the monitor can end it.
void ClientService::DisconnectServer() {
  if (IdTCPClient1) IdTCPClient1->Disconnect(true);
}

// The monitor (and with it the session), the playback the session drove, then
// the TCP client: each after the last one that uses it.
void ClientService::StopControlChannel() {
  try {
    if (lmonitor) {
      lmonitor->TerminateAndWait();
      lmonitor.reset();
    }
  } catch (...) {
  }
  fileplayback.reset();
  if (IdTCPClient1) {
    IdTCPClient1->Disconnect(false);
    IdTCPClient1.reset();
  }
}
