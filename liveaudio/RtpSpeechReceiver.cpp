#include "liveaudio/RtpSpeechReceiver.h"

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

namespace {
constexpr int32_t SpeechFifoCapacity = 65535;
constexpr size_t RtpHeaderSize = 12;
constexpr int32_t StartThreshold = 500;  // bytes of PCM, 62.5 ms
}  // namespace

std::span<const uint8_t> RtpPayload(std::span<const uint8_t> datagram) {
  if (datagram.size() <= RtpHeaderSize) return {};
  return datagram.subspan(RtpHeaderSize);
}

bool IsPcmuPacket(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && (datagram[1] & 0x7F) == 0;
}

std::unique_ptr<RtpSpeechReceiver> RtpSpeechReceiver::Create(
    int32_t port, std::shared_ptr<LiveSourcePolicy> sources) {
  std::unique_ptr<RtpSpeechReceiver> t(new RtpSpeechReceiver(port, std::move(sources)));
  t->Start();
  return t;
}

RtpSpeechReceiver::RtpSpeechReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources)
    : Thread("rtp " + std::to_string(port), ThreadPriority::Normal),
      port_(port),
      sources_(std::move(sources)),
      speechFifo_(std::make_unique<ByteFifo>(SpeechFifoCapacity, FifoOverflow::Throw)) {
  converter_ = std::make_unique<MuLawConverter>();
  converter_->OnConvert = [this](const uint8_t* block, int size, bool& stop) {
    HandleConverted(block, size, stop);
  };
  converter_->Activate();
  output_ = std::make_unique<SpeechOutput>();
  input_ = std::make_unique<SpeechStreamInput>();
  input_->Channels = 1;
  input_->SampleRate = 8000;
  input_->BitsPerSample = 8;
  ByteFifo* fifo = speechFifo_.get();
  input_->Read = [fifo](uint8_t* dest, int size) { return fifo->ReadBuffer(dest, size); };
  output_->PollingInterval = std::chrono::milliseconds(200);
  const int32_t device = Settings.SoundDevice.load();
  output_->SetDeviceNumber(device == -1 || device == 0 ? 0 : device);
  output_->SetInput(input_.get());
  output_->FramesInBuffer = 2000;
}

RtpSpeechReceiver::~RtpSpeechReceiver() {
  TerminateAndWait();
  // After a port that could not be opened the chain is still here: the output
  // goes before the input and the FIFO it reads.
  output_.reset();
  input_.reset();
  converter_.reset();
  speechFifo_.reset();
}

void RtpSpeechReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  if (!IsPcmuPacket(datagram)) return;
  ServiceStatus().RtpSpeechHeard();
  converter_->Activate();
  const std::span<const uint8_t> payload = RtpPayload(datagram);
  if (payload.empty()) return;
  try {
    converter_->Convert(payload.data(), static_cast<int>(payload.size()));
  } catch (const FifoOverflowError&) {
    // Swallowed: the output has fallen behind by a whole FIFO; the rest of
    // this datagram is dropped and the next one is taken as usual.
  }
}

void RtpSpeechReceiver::HandleConverted(const uint8_t* block, int size, bool& stop) {
  if (Terminated()) {
    stop = true;
    return;
  }
  // A full FIFO throws, and HandleDatagram drops the rest of the datagram.
  speechFifo_->WriteBuffer(block, size);
  // The output stops by itself after a silence; the next speech starts it
  // again with the same lead as the first.
  if (!output_->Playing() && speechFifo_->DataLength() > StartThreshold) {
    playing_ = true;
    output_->Run();
  }
}

void RtpSpeechReceiver::Execute() {
  socket_ = std::make_unique<UdpServer>();
  socket_->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  socket_->SetSenderCheck(LiveSenderCheck(sources_));
  socket_->SetDefaultPort(static_cast<uint16_t>(port_));
  socket_->SetDelivery(DatagramDelivery::MainThread);
  try {
    // A port that does not fit 16 bits would bind a random one: refuse it.
    if (port_ <= 0 || port_ > 65535) throw SocketError("Invalid port");
    socket_->Activate();
    if (!socket_->OwnGroupsOnly() && sources_) sources_->NoteOwnGroupsOnlyRefused();
  } catch (const std::exception&) {
    // The receiver ends here; the owner sees it Finished and never Listening.
    LogLine("SIP RTP Client: Unable to open port");
    socket_.reset();
    return;
  }

  listening_ = true;
  WaitTerminated();

  // Delivery ends before the converter and the FIFO go; the output stops
  // before the FIFO it reads is freed.
  listening_ = false;
  socket_->Deactivate();
  socket_.reset();
  converter_->Deactivate();
  converter_.reset();
  output_->Stop();
  output_.reset();
  input_.reset();
  speechFifo_.reset();
}
