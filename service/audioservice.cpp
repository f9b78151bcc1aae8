#include "service/audioservice.h"

#include <chrono>
#include <thread>

#include "common/globals.h"
#include "common/kestlogging.h"
#include "common/servicestatus.h"
#include "common/soundoutput.h"
#include "control/ClientMonitor.h"
#include "platform/audio/FileOutput.h"
#include "platform/net/TcpClient.h"
#include "service/globalvars.h"
#include "service/multicastthreads.h"
#include "platform/thread/MainLoop.h"
#include "platform/thread/MessageQueue.h"
#include "platform/thread/Thread.h"

bool IsStopMulticastText(const std::string& text) { return text.rfind("STOPMULTICAST", 0) == 0; }

TOrdwynClient::TOrdwynClient() : TService("OrdwynClient", "Ordwyn Client", EventSourceName) {}

TOrdwynClient::~TOrdwynClient() = default;

void TOrdwynClient::ServiceExecute() {
  StartUp();
  while (!Terminated()) MainLoopPass();
  try {
    ShutDown();
  } catch (...) {
  }
}

void TOrdwynClient::StartUp() {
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
  tmMessages = TMainLoop::Instance().AddTimer(std::chrono::milliseconds(100), [this] { tmMessagesTimer(); }, true);
  // Made here so that its window belongs to the service thread and its
  // messages are handled whenever this thread pumps.
  svmsg = std::make_unique<TServiceMessageHandler>();
  StartUdpListeners();
  StartConnectionMonitor();
  StartRtpReceiver();
}

void TOrdwynClient::MainLoopPass() {
  ManageMulticastThreads();
  soundOutputRetry.Pass();
  const TSettingsSnapshot snapshot = TakeSettingsSnapshot();
  DrainThreadMessages();
  CheckSettings(snapshot);
  ProcessRequests();
  // A suspend announcement is handled during the pause, not only after it:
  // the connection must be gone before the machine sleeps.
  SleepDispatchingWindowMessages(std::chrono::milliseconds(250));
  ProcessRequests();
  TrimWorkingSet();
  ServiceStatus().Refresh(FileOutput && FileOutput->Status() != TOutputStatus::tosIdle);
  NotifyWatchdog();
}

void TOrdwynClient::DrainThreadMessages() {
  TMessage msg;
  while (PeekThreadMessage(msg, WM_USER, WM_USER, true)) {
    try {
      const std::string* holder = reinterpret_cast<const std::string*>(msg.lParam);
      std::string text = holder ? *holder : std::string();
      ReleaseMessageText(holder);
      if (IsStopMulticastText(text)) StopMulticastThreads();
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void TOrdwynClient::ReleasePendingThreadMessages() {
  TMessage msg;
  while (PeekThreadMessage(msg, WM_USER, WM_USER, true))
    ReleaseMessageText(reinterpret_cast<const std::string*>(msg.lParam));
}

void TOrdwynClient::ManageMulticastThreads() { ManageMulticastList(); }

void TOrdwynClient::StopMulticastThreads() { StopMulticastList(false); }

void TOrdwynClient::ExitStopMulticastThreads() { StopMulticastList(true); }

void TOrdwynClient::ShutDown() {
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
  // The monitor may have posted while it ended; nobody will act on that now,
  // but the texts must be given back.
  ReleasePendingThreadMessages();
  ExitStopMulticastThreads();
  ReleaseStoppedRtpReceivers(true);
  Settings.LoggingEnabled = false;
  StopServiceLog();
}

void TOrdwynClient::tmMessagesTimer() {
  auto& loop = TMainLoop::Instance();
  const int id = tmMessages;
  loop.SetTimerEnabled(id, false);
  if (Settings.hibernatepending.exchange(false)) {
    EventLogInfo("Disconnecting client for system hibernation");
    LogLine("Disconnecting client for system hibernation");
    DisconnectServer();
  }
  loop.SetTimerEnabled(id, true);
}

void TOrdwynClient::StopMessageTimer() {
  if (!tmMessages) return;
  auto& loop = TMainLoop::Instance();
  const int id = tmMessages;
  // Removed on the main thread, so that the timer is not halfway through its
  // work when what it touches goes away.
  if (!loop.Synchronize([&loop, id] { loop.RemoveTimer(id); })) loop.RemoveTimer(id);
  tmMessages = 0;
}

// --- Server control channel -------------------------------------------------

void TOrdwynClient::CreateControlChannel() {
  IdTCPClient1 = std::make_unique<TIdTCPClient>();
  IdTCPClient1->ConnectTimeout = std::chrono::milliseconds(1000);
  FileOutput = std::make_unique<TDXAudioOut>();
  FileOutput->Latency = 300;
  FileOutput->PrefetchData = false;
}

void TOrdwynClient::StartConnectionMonitor() {
  lthread = TClientMonitor::CreateIt(CurrentThreadId(), *IdTCPClient1);
  lthread->Start();
}

// Shutdown step 2: the session's blocked read returns, so the monitor can end it.
void TOrdwynClient::DisconnectServer() {
  if (IdTCPClient1) IdTCPClient1->Disconnect(true);
}

// Shutdown steps 7 to 9: the monitor (and with it the session), the output
// the session played on, then the TCP client.
void TOrdwynClient::StopControlChannel() {
  try {
    if (lthread) {
      lthread->TerminateAndWait();
      lthread.reset();
    }
  } catch (...) {
  }
  FileOutput.reset();
  if (IdTCPClient1) {
    IdTCPClient1->Disconnect(false);
    IdTCPClient1.reset();
  }
}
