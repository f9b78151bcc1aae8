// The service module's live-audio receivers: the UDP listeners and the RTP
// receiver, started at start-up and stopped at shutdown.
#include <algorithm>
#include <chrono>
#include <string>

#include "common/clientsettings.h"
#include "common/kestlogging.h"
#include "service/audioservice.h"

void TOrdwynClient::StartUdpListeners() {
  if (!Settings.RealTimeAudio) return;
  const int32_t realtime = Settings.RealTimePort;
  const int32_t intercom = Settings.IntercomPort;
  LogLine("Creating UDP Listener Thread: Port: " + std::to_string(realtime));
  realtimethread = TUdpThread::CreateIt(realtime);
  LogLine("Creating UDP Listener Thread for RTP: Port: " + std::to_string(realtime + 1));
  udpthread = TUdpThread::CreateIt(realtime + 1);
  if (intercom != realtime) {
    LogLine("Creating UDP Intercom Thread: Port: " + std::to_string(intercom));
    udpintercomthread = TUdpThread::CreateIt(intercom);
  } else {
    LogLine("Creating UDP Intercom Thread for RTP: Port: " + std::to_string(intercom + 1));
    udpintercomthread = TUdpThread::CreateIt(intercom + 1);
  }
}

void TOrdwynClient::StartRtpReceiver() {
  if (Settings.EnableRTP) rtpreceiver = TRTPReceiveKest::CreateIt(Settings.RTPPort);
}

namespace {
void StopListener(std::unique_ptr<TUdpThread>& listener) {
  if (!listener) return;
  try {
    listener->Terminate();
    listener->WaitFor();
    listener.reset();
  } catch (...) {
  }
}
}  // namespace

void TOrdwynClient::StopUdpListeners() {
  StopListener(udpthread);
  StopListener(udpintercomthread);
  StopListener(realtimethread);
}

void TOrdwynClient::StopRtpReceiver() {
  if (!rtpreceiver) return;
  RetireRtpReceiver();
  // The shutdown goes on after at most this long; the receiver is released
  // once it has ended.
  WaitRtpPortsReleased(RtpStopLimit);
  ReleaseStoppedRtpReceivers(false);
}

void TOrdwynClient::RetireRtpReceiver() {
  rtpreceiver->Terminate();
  stoppedrtpreceivers.push_back(std::move(rtpreceiver));
}

bool TOrdwynClient::WaitRtpPortsReleased(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto& r : stoppedrtpreceivers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!r->WaitFinished(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

void TOrdwynClient::ReleaseStoppedRtpReceivers(bool wait) {
  std::erase_if(stoppedrtpreceivers, [wait](const std::unique_ptr<TRTPReceiveKest>& r) {
    // Finished covers a receiver that ended early because its port was taken.
    return wait || r->Finished();
  });
}
