#pragma once
// The service module: start-up sequence, main loop and shutdown of the
// daemon, on the service thread.
//
// Threads: ServiceExecute and everything it calls run on the service thread.
// Other threads reach the main loop only through thread messages WM_USER
// carrying their text.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/SoundOutput.h"
#include "common/SoundOutputRetry.h"
#include "control/ClientHost.h"
#include "liveaudio/RtpSpeechReceiver.h"
#include "liveaudio/UnicastLiveReceiver.h"
#include "platform/service/Service.h"
#include "service/MulticastList.h"
#include "service/PowerHandler.h"
#include "service/SettingsWatch.h"

class TcpClient;
class ConnectionMonitor;
class FilePlayback;

constexpr const char* ServiceVersionText = "Ordwyn Client Service 3.1";

// True for the texts that make the main loop stop every multicast receiver:
// "STOPMULTICAST", case-sensitive, possibly followed by more characters.
bool IsStopMulticastText(const std::string& text);

class ClientService : public Service, public ClientHost {
 public:
  ClientService();
  ~ClientService() override;

  // The host of the connection monitor and the command session.
  void RecordMulticastRequest(const MulticastRequest& request) override;
  void PlayFile(const std::string& path, const std::string& wireName, bool lookupDevice) override;
  void StopFile() override;
  void MulticastConnectionLost() override;

 protected:
  void ServiceExecute() override;

 private:
  void StartUp();
  void MainLoopPass();
  void DrainThreadMessages();
  void ShutDown();
  void ManageMulticastThreads();
  void StopMulticastThreads();
  void ExitStopMulticastThreads();

  // Settings check, after the thread messages of a pass (audioservice_settings.cpp).
  void CheckSettings(const SettingsSnapshot& snapshot);
  // The message timer, on the main thread: runs 100 ms after a suspend was
  // announced, then stays off until the next one.
  void tmMessagesTimer();
  void StopMessageTimer();

  std::unique_ptr<PowerHandler> svmsg;
  // Main-loop timer id, 0 when there is none; set on the service thread while
  // the timer may already run on the main thread.
  std::atomic<int> tmMessages{0};
  SettingsFileGuard settingsFileGuard;
  static constexpr std::chrono::seconds TrimInterval{5};
  std::chrono::steady_clock::time_point nextTrim{};
  std::chrono::microseconds watchdogInterval{0};
  std::chrono::steady_clock::time_point nextWatchdog{};
  // Retries the sound output's initialisation while it has failed.
  SoundOutputRetry soundOutputRetry{[] { return InitSoundOutput(true); }};

  // Server control channel: the TCP client and the file playback the session
  // drives, made before the monitor starts and released after it has ended.
  void CreateControlChannel();
  void StartConnectionMonitor();
  void DisconnectServer();
  void StopControlChannel();
  std::unique_ptr<TcpClient> IdTCPClient1;
  std::unique_ptr<FilePlayback> fileplayback;
  std::unique_ptr<ConnectionMonitor> lmonitor;
  // The server's multicast requests and their receivers.
  MulticastList multicastlist;

  // Live audio receivers (audioservice_live.cpp).
  void StartUdpListeners();   // start-up, when real-time audio is on
  void StartRtpReceiver();    // start-up, when RTP is on
  void StopUdpListeners();    // shutdown
  void StopRtpReceiver();     // shutdown: asks it to stop, waits up to RtpStopLimit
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
  std::unique_ptr<UnicastLiveReceiver> realtimethread;
  std::unique_ptr<UnicastLiveReceiver> udpthread;          // on RealTimePort + 1
  std::unique_ptr<UnicastLiveReceiver> udpintercomthread;  // on IntercomPort (+ 1)
  std::unique_ptr<RtpSpeechReceiver> rtpreceiver;
  bool rtpstartpending = false;
  // Receivers asked to stop that had not been released when last looked at.
  std::vector<std::unique_ptr<RtpSpeechReceiver>> stoppedrtpreceivers;
};
