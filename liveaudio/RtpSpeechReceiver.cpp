#include "liveaudio/RtpSpeechReceiver.h"

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

namespace {
constexpr int32_t SpeechFifoCapacity = 65535;
constexpr size_t RtpHeaderSize = 12;
constexpr int32_t StartThreshold = 500;  // bytes of PCM, 62.5 ms
}  // namespace

const uint8_t* RtpPayload(const uint8_t* data, size_t size) {
  if (size <= RtpHeaderSize) throw PacketTooShortError();
  return data + RtpHeaderSize;
}

bool IsPcmuPacket(const uint8_t* data, size_t size) { return size >= 2 && (data[1] & 0x7F) == 0; }

std::unique_ptr<RtpSpeechReceiver> RtpSpeechReceiver::CreateIt(int32_t port) {
  std::unique_ptr<RtpSpeechReceiver> t(new RtpSpeechReceiver(port));
  t->Start();
  return t;
}

RtpSpeechReceiver::RtpSpeechReceiver(int32_t port)
    : Thread("rtp " + std::to_string(port), ThreadPriority::Normal),
      lport(port),
      playstream(std::make_unique<SpeechFifo>(SpeechFifoCapacity)) {
  deAudioConvertor1 = std::make_unique<MuLawConverter>();
  deAudioConvertor1->OnConvert = [this](const uint8_t* block, int size, bool& stop) {
    HandleConverted(block, size, stop);
  };
  deAudioConvertor1->Activate();
  ldxaudioout = std::make_unique<SpeechOutput>();
  wstreamin = std::make_unique<SpeechStreamInput>();
  wstreamin->Channels = 1;
  wstreamin->SampleRate = 8000;
  wstreamin->BitsPerSample = 8;
  SpeechFifo* fifo = playstream.get();
  wstreamin->Read = [fifo](uint8_t* dest, int size) { return fifo->ReadBuffer(dest, size); };
  ldxaudioout->PollingInterval = 200;
  const int32_t device = Settings.SoundDevice.load();
  ldxaudioout->SetDeviceNumber(device == -1 || device == 0 ? 0 : device);
  ldxaudioout->SetInput(wstreamin.get());
  ldxaudioout->FramesInBuffer = 2000;
}

RtpSpeechReceiver::~RtpSpeechReceiver() {
  TerminateAndWait();
  // After a port that could not be opened the chain is still here: the output
  // goes before the input and the FIFO it reads.
  ldxaudioout.reset();
  wstreamin.reset();
  deAudioConvertor1.reset();
  playstream.reset();
}

void RtpSpeechReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  if (!IsPcmuPacket(data, size)) return;
  ServiceStatus().RtpSpeechHeard();
  deAudioConvertor1->Activate();
  const uint8_t* payload;
  try {
    payload = RtpPayload(data, size);
  } catch (const PacketTooShortError&) {
    return;
  }
  deAudioConvertor1->Convert(payload, static_cast<int>(size - RtpHeaderSize));
}

void RtpSpeechReceiver::HandleConverted(const uint8_t* block, int size, bool& stop) {
  if (Terminated()) {
    stop = true;
    return;
  }
  // A full FIFO throws; the listener drops that datagram and goes on.
  playstream->WriteBuffer(block, size);
  // The output stops by itself after a silence; the next speech starts it
  // again with the same lead as the first.
  if (!ldxaudioout->Playing() && playstream->DataLength() > StartThreshold) {
    playing = true;
    ldxaudioout->Run();
  }
}

void RtpSpeechReceiver::Execute() {
  RTPUDPClient = std::make_unique<UdpServer>();
  RTPUDPClient->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  RTPUDPClient->SetDefaultPort(static_cast<uint16_t>(lport));
  RTPUDPClient->SetDelivery(DatagramDelivery::MainThread);
  try {
    // A port that does not fit 16 bits would bind a random one: refuse it.
    if (lport <= 0 || lport > 65535) throw SocketError("Invalid port");
    RTPUDPClient->Activate();
  } catch (...) {
    LogLine("SIP RTP Client: Unable to open port");
    RTPUDPClient.reset();
    return;
  }

  listening = true;
  WaitTerminated();

  // Delivery ends before the converter and the FIFO go; the output stops
  // before the FIFO it reads is freed.
  listening = false;
  RTPUDPClient->Deactivate();
  RTPUDPClient.reset();
  try {
    deAudioConvertor1->Deactivate();
    deAudioConvertor1.reset();
    ldxaudioout->Stop();
    ldxaudioout.reset();
    wstreamin.reset();
    playstream.reset();
  } catch (...) {
  }
}
