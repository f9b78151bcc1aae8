#include "liveaudio/MulticastChannelReceiver.h"

#include "common/ServiceLog.h"
#include "liveaudio/LiveDatagram.h"
#include "platform/audio/AudioEngine.h"

namespace {
constexpr size_t MulticastReceiveBufferSize = 4096;
}

std::unique_ptr<MulticastChannelReceiver> MulticastChannelReceiver::CreateIt(
    const std::string& multicastip, int32_t port) {
  std::unique_ptr<MulticastChannelReceiver> t(new MulticastChannelReceiver(multicastip, port));
  t->Start();
  return t;
}

MulticastChannelReceiver::MulticastChannelReceiver(const std::string& multicastip, int32_t port)
    : LiveStreamReceiver("mc " + multicastip),
      lmulticastip(multicastip), lport(port), memstream(std::make_unique<std::vector<uint8_t>>()) {}

MulticastChannelReceiver::~MulticastChannelReceiver() { TerminateAndWait(); }

void MulticastChannelReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  LiveMp3Fifo* fifo = Buffer();
  const DatagramEffect effect =
      MulticastDatagramRule(data, size, lastseq, fifo != nullptr, fifo ? fifo->DataLength() : 0);
  if (fifo) ApplyDatagramEffect(effect, data, *fifo);
}

void MulticastChannelReceiver::Execute() {
  LogLine("UDP Thread - Activating Multicast server - IP: " + LogSafe(lmulticastip) +
          " Port: " + std::to_string(lport));
  LogLine("UDP Thread - Server activated");
  LogLine("UDP Thread - Activating audio output");
  LogLine("UDP Thread - Activating Multicast server");
  LogLine("UDP Thread - Server activated");

  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(50));

  client_ = std::make_unique<MulticastClient>();
  // An address that is no multicast group ends the receiver here.
  client_->SetMulticastGroup(lmulticastip);
  client_->SetBufferSize(MulticastReceiveBufferSize);
  // The port travels as 16 bits: -1 from an unreadable PORT becomes 65535.
  client_->SetDefaultPort(static_cast<uint16_t>(lport));
  client_->SetThreadedEvent(true);
  client_->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });

  CreateBuffer();
  try {
    client_->Activate();
  } catch (const std::exception& e) {
    LogLine(std::string("MulticastReceiveKest: Error starting multicast listener: ") + e.what());
  }

  RunBursts({"Playing multicast audio",
             "multicast audio from " + lmulticastip + ":" + std::to_string(lport)});
  CleanUp();
}

void MulticastChannelReceiver::CleanUp() {
  LogLine("MulticastReceiveKest: Freeing multicast thread objects");
  LogLine("MulticastReceiveKest: Stopping multicast client");
  try {
    client_->Deactivate();
  } catch (...) {
  }
  LogLine("MulticastReceiveKest: Freeing multicast client");
  client_.reset();
  LogLine("MulticastReceiveKest: Freeing MP3 buffer");
  FreeBuffer();
  LogLine("MulticastReceiveKest: Freeing memory stream");
  memstream.reset();
  LogLine("MulticastReceiveKest: Freed multicast thread objects");
}
