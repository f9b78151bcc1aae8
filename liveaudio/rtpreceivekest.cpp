#include "liveaudio/rtpreceivekest.h"

#include "common/clientsettings.h"
#include "common/kestlogging.h"
#include "common/servicestatus.h"

namespace {
constexpr int32_t SpeechFifoCapacity = 65535;
constexpr size_t RtpHeaderSize = 12;
constexpr int32_t StartThreshold = 500;  // bytes of PCM, 62.5 ms
}  // namespace

const uint8_t* RtpPayload(const uint8_t* data, size_t size) {
  if (size <= RtpHeaderSize) throw EPacketTooShort();
  return data + RtpHeaderSize;
}

bool IsPcmuPacket(const uint8_t* data, size_t size) { return size >= 2 && (data[1] & 0x7F) == 0; }

std::unique_ptr<TRTPReceiveKest> TRTPReceiveKest::CreateIt(int32_t port) {
  std::unique_ptr<TRTPReceiveKest> t(new TRTPReceiveKest(port));
  t->Start();
  return t;
}

TRTPReceiveKest::TRTPReceiveKest(int32_t port)
    : TThread(TThreadPriority::Normal),
      lport(port),
      playstream(std::make_unique<TVaskFifoBuffer>(SpeechFifoCapacity)) {
  deAudioConvertor1 = std::make_unique<TMuLawConverter>();
  deAudioConvertor1->OnConvert = [this](const uint8_t* block, int size, bool& stop) {
    HandleConverted(block, size, stop);
  };
  deAudioConvertor1->Activate();
  ldxaudioout = std::make_unique<TBufferedStreamOut>();
  wstreamin = std::make_unique<TStreamIn>();
  wstreamin->Channels = 1;
  wstreamin->SampleRate = 8000;
  wstreamin->BitsPerSample = 8;
  wstreamin->Seekable = false;
  TVaskFifoBuffer* fifo = playstream.get();
  wstreamin->Read = [fifo](uint8_t* dest, int size) { return fifo->ReadBuffer(dest, size); };
  ldxaudioout->PollingInterval = 200;
  const int32_t device = Settings.SoundDevice.load();
  ldxaudioout->SetDeviceNumber(device == -1 || device == 0 ? 0 : device);
  ldxaudioout->SetInput(wstreamin.get());
  ldxaudioout->FramesInBuffer = 2000;
}

TRTPReceiveKest::~TRTPReceiveKest() {
  TerminateAndWait();
  // After a port that could not be opened the chain is still here: the output
  // goes before the input and the FIFO it reads.
  ldxaudioout.reset();
  wstreamin.reset();
  deAudioConvertor1.reset();
  playstream.reset();
}

void TRTPReceiveKest::HandleDatagram(const uint8_t* data, size_t size) {
  if (!IsPcmuPacket(data, size)) return;
  ServiceStatus().RtpSpeechHeard();
  deAudioConvertor1->Activate();
  const uint8_t* payload;
  try {
    payload = RtpPayload(data, size);
  } catch (const EPacketTooShort&) {
    return;
  }
  deAudioConvertor1->Convert(payload, static_cast<int>(size - RtpHeaderSize));
}

void TRTPReceiveKest::HandleConverted(const uint8_t* block, int size, bool& stop) {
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

void TRTPReceiveKest::Execute() {
  RTPUDPClient = std::make_unique<TUdpServer>();
  RTPUDPClient->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  RTPUDPClient->SetDefaultPort(static_cast<uint16_t>(lport));
  RTPUDPClient->SetDelivery(TDatagramDelivery::MainThread);
  try {
    // A port that does not fit 16 bits would bind a random one: refuse it.
    if (lport <= 0 || lport > 65535) throw ESocketError("Invalid port");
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
