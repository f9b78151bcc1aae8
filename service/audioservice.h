#pragma once
// The service module: start-up sequence, main loop and shutdown of the
// daemon, on the service thread.
//
// Threads: ServiceExecute and everything it calls run on the service thread.
// Other threads reach the main loop only through thread messages WM_USER
// whose lParam is a text holder from NewMessageText.
#include <memory>
#include <string>

#include "platform/service/Service.h"
#include "service/servicemessagehandler.h"
#include "service/settingswatch.h"

class TIdTCPClient;
class TClientMonitor;

constexpr const char* ServiceVersionText = "Ordwyn Client Service 3.1";

// True for the texts that make the main loop stop every multicast receiver:
// "STOPMULTICAST", case-sensitive, possibly followed by more characters.
bool IsStopMulticastText(const std::string& text);

class TOrdwynClient : public TService {
 public:
  TOrdwynClient();
  ~TOrdwynClient() override;

 protected:
  void ServiceExecute() override;

 private:
  void StartUp();
  void MainLoopPass();
  void DrainThreadMessages();
  void ShutDown();
  void StopMulticastThreads();
  void ExitStopMulticastThreads();

  // Settings check, after the thread messages of a pass (audioservice_settings.cpp).
  void CheckSettings(const TSettingsSnapshot& snapshot);
  // The 100 ms message timer, on the main thread.
  void tmMessagesTimer();
  void StopMessageTimer();

  std::unique_ptr<TServiceMessageHandler> svmsg;
  int tmMessages = 0;  // main-loop timer id, 0 when there is none
  TSettingsFileGuard settingsFileGuard;

  // Server control channel: the TCP client and the shared file-playback
  // output (start-up steps 5 and 6), the connection monitor (step 11), and
  // their ends in the shutdown.
  void CreateControlChannel();
  void StartConnectionMonitor();
  void DisconnectServer();
  void StopControlChannel();
  std::unique_ptr<TIdTCPClient> IdTCPClient1;
  std::unique_ptr<TClientMonitor> lthread;
};
