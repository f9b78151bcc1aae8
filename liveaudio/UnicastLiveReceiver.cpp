#include "liveaudio/UnicastLiveReceiver.h"

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "liveaudio/LiveDatagram.h"
#include "platform/audio/AudioEngine.h"

namespace {
constexpr size_t UdpReceiveBufferSize = 4096;
}

std::unique_ptr<UnicastLiveReceiver> UnicastLiveReceiver::Create(
    int32_t port, std::shared_ptr<LiveSourcePolicy> sources) {
  std::unique_ptr<UnicastLiveReceiver> t(new UnicastLiveReceiver(port, std::move(sources)));
  t->Start();
  return t;
}

UnicastLiveReceiver::UnicastLiveReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources)
    : LiveStreamReceiver("udp " + std::to_string(port), std::move(sources)), port_(port) {
  socket_.SetDefaultPort(static_cast<uint16_t>(port));
  socket_.SetBufferSize(UdpReceiveBufferSize);
  socket_.SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  socket_.SetSenderCheck(LiveSenderCheck(Sources()));
}

UnicastLiveReceiver::~UnicastLiveReceiver() {
  TerminateAndWait();
}

void UnicastLiveReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  LiveIntake* intake = Intake();
  if (!intake) return;
  intake->window.Accept(ParseLiveDatagram(data, size, UdpRtpHeaderSize),
                        std::chrono::steady_clock::now());
}

void UnicastLiveReceiver::Execute() {
  LogLine("UDP Thread - Activating UDP server");
  LogLine("UDP Thread - Server activated");
  LogLine("UDP Thread - Activating audio output");
  LogLine("UDP Thread - Activating UDP server");
  LogLine("UDP Thread - Server activated");

  // Whatever Buffers holds now sets the lengths for every stream created from
  // here on: the library's configuration is process-wide.
  const int32_t buffers = Settings.Buffers.load();
  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(100));
  AudioEngine::Instance().SetBufferLength(std::chrono::milliseconds(int64_t(buffers * 0.045)));

  CreateBuffer(SequencePolicy{});
  try {
    // A port that does not fit 16 bits would bind a random one: refuse it.
    if (port_ <= 0 || port_ > 65535) throw SocketError("Invalid port " + std::to_string(port_));
    socket_.Activate();
    if (!socket_.OwnGroupsOnly() && Sources()) Sources()->NoteOwnGroupsOnlyRefused();
  } catch (const std::exception& e) {
    // Nothing will be heard on this port: say so, or nobody will know. The
    // error ends the thread and stays its fatal message.
    LogLine("UDP Thread - Unable to open port " + std::to_string(port_) + ": " + e.what());
    FreeBuffer();
    throw;
  }
  RunBursts(
      {"Playing UDP Audio", "live audio on port " + std::to_string(port_), "UDP Audio ended: "});

  // No handler writes after Deactivate, and the stream is gone: the FIFO may go.
  socket_.Deactivate();
  FreeBuffer();
  stopped_ = true;
}
