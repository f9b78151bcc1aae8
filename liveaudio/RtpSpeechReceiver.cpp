#include "liveaudio/RtpSpeechReceiver.h"

#include <algorithm>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"

namespace {
constexpr size_t RtpHeaderSize = 12;
// What the output keeps beyond the jitter buffer: enough for its pull's
// wake-ups, little enough that the lead stays where packets can be reordered.
constexpr auto OutputLead = std::chrono::milliseconds(30);
constexpr auto StatusEvery = std::chrono::milliseconds(1000);
constexpr auto TickEvery = std::chrono::milliseconds(250);
constexpr auto IdleWait = std::chrono::hours(1);
}  // namespace

std::span<const uint8_t> RtpPayload(std::span<const uint8_t> datagram) {
  if (datagram.size() <= RtpHeaderSize) return {};
  return datagram.subspan(RtpHeaderSize);
}

bool IsPcmuPacket(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && (datagram[1] & 0x7F) == 0;
}

RtpSpeechHeader ReadRtpSpeechHeader(std::span<const uint8_t> d) {
  RtpSpeechHeader h;
  if (d.size() < RtpHeaderSize) return h;
  h.sequence = uint16_t(d[2] << 8 | d[3]);
  h.timestamp = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  h.ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  return h;
}

std::unique_ptr<RtpSpeechReceiver> RtpSpeechReceiver::Create(
    int32_t port, std::shared_ptr<LiveSourcePolicy> sources) {
  std::unique_ptr<RtpSpeechReceiver> t(new RtpSpeechReceiver(port, std::move(sources)));
  t->Start();
  return t;
}

RtpSpeechReceiver::RtpSpeechReceiver(int32_t port, std::shared_ptr<LiveSourcePolicy> sources)
    // Speech keeps a lead of tens of ms, less than a busy machine may hold
    // back an ordinary thread; the socket's reader thread, started from this
    // one, takes the same raised priority, as the live-MP3 receivers have.
    : Thread("rtp " + std::to_string(port), ThreadPriority::Higher),
      port_(port),
      sources_(std::move(sources)),
      jitter_(std::make_unique<SpeechJitterBuffer>()) {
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
  SpeechJitterBuffer* jitter = jitter_.get();
  input_->Read = [jitter](uint8_t* dest, int size) { return jitter->Read(dest, size); };
  output_->PollingInterval = std::chrono::milliseconds(200);
  output_->LeadInRing = OutputLead;
  const int32_t device = Settings.SoundDevice.load();
  output_->SetDeviceNumber(device == -1 || device == 0 ? 0 : device);
  output_->SetInput(input_.get());
  output_->FramesInBuffer = 2000;
}

RtpSpeechReceiver::~RtpSpeechReceiver() {
  TerminateAndWait();
  // After a port that could not be opened the chain is still here: the output
  // goes before the input and the buffer it reads.
  output_.reset();
  input_.reset();
  converter_.reset();
  jitter_.reset();
}

void RtpSpeechReceiver::HandleDatagram(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  if (!IsPcmuPacket(datagram)) return;
  ServiceStatus().RtpSpeechHeard();
  converter_->Activate();
  const std::span<const uint8_t> payload = RtpPayload(datagram);
  if (payload.empty()) return;
  converting_ = ReadRtpSpeechHeader(datagram);
  converter_->Convert(payload.data(), static_cast<int>(payload.size()));
}

void RtpSpeechReceiver::HandleConverted(const uint8_t* block, int size, bool& stop) {
  if (Terminated()) {
    stop = true;
    return;
  }
  const auto ended = jitter_->Insert(converting_, block, size_t(std::max(size, 0)),
                                     std::chrono::steady_clock::now());
  if (idle_.exchange(false)) Wake();
  // Another sender took the stream over: the call it ended is told.
  if (ended) LogLine(CallEndedLine(*ended));
  // The output stops by itself after a silence; the next speech starts it
  // again with the same lead as the first.
  if (!output_->Playing() && jitter_->Started()) {
    playing_ = true;
    output_->Run();
  }
}

void RtpSpeechReceiver::Execute() {
  socket_ = std::make_unique<UdpServer>();
  socket_->SetOnRead([this](const uint8_t* data, size_t size) { HandleDatagram(data, size); });
  socket_->SetSenderCheck(LiveSenderCheck(sources_));
  socket_->SetDefaultPort(static_cast<uint16_t>(port_));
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
  auto statusAt = std::chrono::steady_clock::now();
  // Between calls nothing needs a tick: the thread sleeps until a datagram
  // wakes it, so an idle client is not woken four times a second for nothing.
  while (!WaitTerminated(IdleNow() ? IdleWait : TickEvery)) {
    if (const auto ended = jitter_->Tick(std::chrono::steady_clock::now()))
      LogLine(CallEndedLine(*ended));
    if (std::chrono::steady_clock::now() >= statusAt) {
      statusAt = std::max(statusAt + StatusEvery, std::chrono::steady_clock::now());
      ReportCall();
    }
  }

  // Delivery ends before the converter and the jitter buffer go; the output
  // stops before the buffer it reads is freed.
  listening_ = false;
  socket_->Deactivate();
  socket_.reset();
  converter_->Deactivate();
  converter_.reset();
  output_->Stop();
  output_.reset();
  input_.reset();
  if (const auto ended = jitter_->EndCall()) LogLine(CallEndedLine(*ended));
  if (!shownStatus_.empty()) ServiceStatus().RtpSpeechDetail("");
  jitter_.reset();
}

bool RtpSpeechReceiver::IdleNow() {
  // Set before the call is looked at, so that a datagram inserted after the
  // look finds it set and wakes the wait.
  idle_ = true;
  if (!jitter_->InCall() && shownStatus_.empty()) return true;
  idle_ = false;
  return false;
}

void RtpSpeechReceiver::ReportCall() {
  const std::string text = jitter_->InCall() ? CallStatusText(jitter_->Counters()) : "";
  if (text == shownStatus_) return;
  shownStatus_ = text;
  ServiceStatus().RtpSpeechDetail(text);
}
