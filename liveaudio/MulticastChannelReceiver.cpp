#include "liveaudio/MulticastChannelReceiver.h"

#include "common/ServiceLog.h"
#include "liveaudio/LiveDatagram.h"
#include "platform/audio/AudioEngine.h"

namespace {
constexpr size_t MulticastReceiveBufferSize = 4096;
}

std::unique_ptr<MulticastChannelReceiver> MulticastChannelReceiver::Create(
    const std::string& group, int32_t port, std::shared_ptr<LiveSourcePolicy> sources) {
  std::unique_ptr<MulticastChannelReceiver> t(
      new MulticastChannelReceiver(group, port, std::move(sources)));
  t->Start();
  return t;
}

MulticastChannelReceiver::MulticastChannelReceiver(const std::string& group, int32_t port,
                                                   std::shared_ptr<LiveSourcePolicy> sources)
    : LiveStreamReceiver("mc " + group, std::move(sources)), group_(group), port_(port) {}

MulticastChannelReceiver::~MulticastChannelReceiver() {
  TerminateAndWait();
}

void MulticastChannelReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  // Once the clean-up has begun there is nowhere to put it.
  LiveIntake* intake = Intake();
  if (!intake) return;
  intake->window.Accept(ParseLiveDatagram(data, size, MulticastRtpHeaderSize),
                        std::chrono::steady_clock::now());
}

void MulticastChannelReceiver::Execute() {
  LogLine("UDP Thread - Activating Multicast server - IP: " + LogSafe(group_) +
          " Port: " + std::to_string(port_));
  LogLine("UDP Thread - Server activated");
  LogLine("UDP Thread - Activating audio output");
  LogLine("UDP Thread - Activating Multicast server");
  LogLine("UDP Thread - Server activated");

  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(50));

  client_ = std::make_unique<MulticastClient>();
  // An address that is no multicast group ends the receiver here: the
  // SocketError becomes the thread's fatal message, with nothing to clean up.
  client_->SetMulticastGroup(group_);
  client_->SetBufferSize(MulticastReceiveBufferSize);
  // The port travels as 16 bits: -1 from an unreadable PORT becomes 65535.
  client_->SetDefaultPort(static_cast<uint16_t>(port_));
  client_->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  client_->SetSenderCheck(LiveSenderCheck(Sources()));
  if (Sources()) {
    MulticastClient* client = client_.get();
    LiveSourcePolicy* sources = Sources().get();
    client->SetSources(sources->SourceSpecificSenders());
    sourcesWatch_ =
        sources->Watch([client, sources] { client->SetSources(sources->SourceSpecificSenders()); });
  }

  CreateBuffer(SequencePolicy::Multicast());
  try {
    client_->Activate();
    if (!client_->OwnGroupsOnly() && Sources()) Sources()->NoteOwnGroupsOnlyRefused();
  } catch (const std::exception& e) {
    // Swallowed: the receiver stays idle until its owner stops it, and this
    // line says why nothing plays.
    LogLine(std::string("MulticastReceiveKest: Error starting multicast listener: ") + e.what());
  }

  RunBursts({"Playing multicast audio",
             "multicast audio from " + group_ + ":" + std::to_string(port_),
             "Multicast audio ended: "});
  CleanUp();
}

void MulticastChannelReceiver::CleanUp() {
  LogLine("MulticastReceiveKest: Freeing multicast thread objects");
  LogLine("MulticastReceiveKest: Stopping multicast client");
  sourcesWatch_.reset();
  client_->Deactivate();
  LogLine("MulticastReceiveKest: Freeing multicast client");
  client_.reset();
  LogLine("MulticastReceiveKest: Freeing MP3 buffer");
  FreeBuffer();
  // Nothing is kept in memory beyond the FIFO; the line stays for log readers
  // who know the clean-up by its steps.
  LogLine("MulticastReceiveKest: Freeing memory stream");
  LogLine("MulticastReceiveKest: Freed multicast thread objects");
}
