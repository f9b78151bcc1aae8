#include "service/audioservice.h"

#include <chrono>
#include <thread>

#include "common/globals.h"
#include "common/kestlogging.h"
#include "common/soundoutput.h"
#include "service/globalvars.h"
#include "service/multicastthreads.h"
#include "platform/thread/MessageQueue.h"
#include "platform/thread/Thread.h"

bool IsStopMulticastText(const std::string& text) { return text.rfind("STOPMULTICAST", 0) == 0; }

TOrdwynClient::TOrdwynClient() : TService("OrdwynClient", "Ordwyn Client", EventSourceName) {}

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
  InitSoundOutput();
  StartUdpListeners();
  // The connection monitor starts here, between the UDP listeners and RTP.
  StartRtpReceiver();
}

void TOrdwynClient::MainLoopPass() {
  ManageMulticastThreads();
  DrainThreadMessages();
  ProcessRequests();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ProcessRequests();
  TrimWorkingSet();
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

void TOrdwynClient::ManageMulticastThreads() { ManageMulticastList(); }

void TOrdwynClient::StopMulticastThreads() { StopMulticastList(false); }

void TOrdwynClient::ExitStopMulticastThreads() { StopMulticastList(true); }

void TOrdwynClient::ShutDown() {
  EventLogInfo("Exiting service");
  LogLine("Exiting service");
  StopUdpListeners();
  StopRtpReceiver();
  ExitStopMulticastThreads();
  ReleaseStoppedRtpReceivers(true);
  Settings.LoggingEnabled = false;
  StopServiceLog();
}
