// The service module's live-audio receivers: the UDP listeners and the RTP
// receiver, started at start-up and stopped at shutdown.
#include <algorithm>
#include <chrono>
#include <string>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "service/ClientService.h"

void ClientService::StartUdpListeners() {
  if (!Settings.RealTimeAudio) return;
  const int32_t realtime = Settings.RealTimePort;
  const int32_t intercom = Settings.IntercomPort;
  LogLine("Creating UDP Listener Thread: Port: " + std::to_string(realtime));
  realTimePortReceiver_ = UnicastLiveReceiver::Create(realtime, liveSources_);
  LogLine("Creating UDP Listener Thread for RTP: Port: " + std::to_string(realtime + 1));
  realTimeNextPortReceiver_ = UnicastLiveReceiver::Create(realtime + 1, liveSources_);
  if (intercom != realtime) {
    LogLine("Creating UDP Intercom Thread: Port: " + std::to_string(intercom));
    intercomReceiver_ = UnicastLiveReceiver::Create(intercom, liveSources_);
  } else {
    LogLine("Creating UDP Intercom Thread for RTP: Port: " + std::to_string(intercom + 1));
    intercomReceiver_ = UnicastLiveReceiver::Create(intercom + 1, liveSources_);
  }
}

void ClientService::StartRtpReceiver() {
  if (Settings.EnableRTP) rtpReceiver_ = RtpSpeechReceiver::Create(Settings.RTPPort, liveSources_);
}

namespace {
void StopListener(std::unique_ptr<UnicastLiveReceiver>& listener) {
  if (!listener) return;
  try {
    listener->Terminate();
    listener->WaitFor();
    listener.reset();
  } catch (const std::exception& e) {
    // One listener that fails to stop must not keep the others running.
    LogLine(std::string("Unable to stop a UDP listener: ") + e.what());
  }
}
}  // namespace

void ClientService::StopUdpListeners() {
  StopListener(realTimeNextPortReceiver_);
  StopListener(intercomReceiver_);
  StopListener(realTimePortReceiver_);
}

void ClientService::StopRtpReceiver() {
  if (!rtpReceiver_) return;
  RetireRtpReceiver();
  // The shutdown goes on after at most this long; the receiver is released
  // once it has ended.
  WaitRtpPortsReleased(RtpStopLimit);
  ReleaseStoppedRtpReceivers(false);
}

void ClientService::RetireRtpReceiver() {
  rtpReceiver_->Terminate();
  stoppedRtpReceivers_.push_back(std::move(rtpReceiver_));
}

bool ClientService::WaitRtpPortsReleased(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto& r : stoppedRtpReceivers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (!r->WaitFinished(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

void ClientService::ReleaseStoppedRtpReceivers(bool wait) {
  std::erase_if(stoppedRtpReceivers_, [wait](const std::unique_ptr<RtpSpeechReceiver>& r) {
    // Finished covers a receiver that ended early because its port was taken.
    return wait || r->Finished();
  });
}
