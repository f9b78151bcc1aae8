/*
 * Receives live MP3 from one multicast group and port and plays it through TLiveBurstThread's
 * bursts. The listener's handler passes each datagram, with lastseq and the FIFO's fill, to
 * MulticastDatagramRule and applies the effect it returns to the FIFO. Execute sets up the client
 * and the FIFO and runs bursts until terminated. CleanUp then stops delivery before it frees the
 * FIFO.
 */
#include "liveaudio/multicastreceivekest.h"

#include "common/kestlogging.h"
#include "liveaudio/livedatagram.h"

namespace {
constexpr size_t MulticastReceiveBufferSize = 4096;
}

std::unique_ptr<TMulticastReceiveKest> TMulticastReceiveKest::CreateIt(
    const std::string& multicastip, int32_t port) {
  std::unique_ptr<TMulticastReceiveKest> t(new TMulticastReceiveKest(multicastip, port));
  t->Start();
  return t;
}

TMulticastReceiveKest::TMulticastReceiveKest(const std::string& multicastip, int32_t port)
    : lmulticastip(multicastip), lport(port), memstream(std::make_unique<std::vector<uint8_t>>()) {}

TMulticastReceiveKest::~TMulticastReceiveKest() { TerminateAndWait(); }

void TMulticastReceiveKest::HandleDatagram(const uint8_t* data, size_t size) {
  TVaskFifoBufferRTP* fifo = Buffer();
  // Buffer() is null before CreateBuffer and after FreeBuffer; the rule is still told of the
  // datagram, but nothing is written then.
  const TDatagramEffect effect =
      MulticastDatagramRule(data, size, lastseq, fifo != nullptr, fifo ? fifo->DataLength() : 0);
  if (fifo) ApplyDatagramEffect(effect, data, *fifo);
}

void TMulticastReceiveKest::Execute() {
  LogLine("UDP Thread - Activating Multicast server - IP: " + LogSafe(lmulticastip) +
          " Port: " + std::to_string(lport));
  LogLine("UDP Thread - Server activated");
  LogLine("UDP Thread - Activating audio output");
  LogLine("UDP Thread - Activating Multicast server");
  LogLine("UDP Thread - Server activated");

  // A process-wide BASS setting, so it holds for every stream, not only this receiver's.
  BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 50);
  // No seek procedure: the stream cannot seek.
  fileprocs = {LiveStreamClose, LiveStreamLength, LiveStreamRead, nullptr};

  MulticastClient = std::make_unique<TMulticastClient>();
  // An address that is no multicast group ends the receiver here.
  MulticastClient->SetMulticastGroup(lmulticastip);
  MulticastClient->SetBufferSize(MulticastReceiveBufferSize);
  // The port travels as 16 bits: -1 from an unreadable PORT becomes 65535.
  MulticastClient->SetDefaultPort(static_cast<uint16_t>(lport));
  MulticastClient->SetThreadedEvent(true);
  MulticastClient->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });

  CreateBuffer();
  try {
    MulticastClient->Activate();
  } catch (const std::exception& e) {
    // The failure is only logged; Execute goes on into RunBursts.
    LogLine(std::string("MulticastReceiveKest: Error starting multicast listener: ") + e.what());
  }

  // Flags 0, and each burst's stream is stopped before it is freed.
  RunBursts({"Playing multicast audio", 0, true,
             "multicast audio from " + lmulticastip + ":" + std::to_string(lport)});
  CleanUp();
}

void TMulticastReceiveKest::CleanUp() {
  LogLine("MulticastReceiveKest: Freeing multicast thread objects");
  LogLine("MulticastReceiveKest: Stopping multicast client");
  try {
    // Delivery stops first so that no handler writes into the FIFO freed below; an error here must
    // not keep the rest from being freed.
    MulticastClient->Deactivate();
  } catch (...) {
  }
  LogLine("MulticastReceiveKest: Freeing multicast client");
  MulticastClient.reset();
  LogLine("MulticastReceiveKest: Freeing MP3 buffer");
  FreeBuffer();
  LogLine("MulticastReceiveKest: Freeing memory stream");
  memstream.reset();
  LogLine("MulticastReceiveKest: Freed multicast thread objects");
}
