// The real output on Windows: a WASAPI render endpoint in shared mode, driven
// by the event it sets each time it has taken a period. Shared mode plays in
// the endpoint's mix format (nearly always float at 48 kHz): the S16 stereo
// frames of the device thread are converted here, rate included, so the
// engine above is the same on both editions. The queue is kept short (tens
// of ms): what a stream holds ahead lives in its own ring, where STOP can
// drop it.
#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <soxr.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/audio/AudioSink.h"
#include "platform/audio/win32/Com.h"
#include "platform/system/win32/WideText.h"

namespace {

enum class SampleKind { Float32, Int16 };

// REFERENCE_TIME counts 100 ns.
constexpr LONGLONG HundredNsPerMs = 10000;

struct CoTaskFree {
  void operator()(void* p) const { ::CoTaskMemFree(p); }
};

bool KindOf(const WAVEFORMATEX& format, SampleKind& kind) {
  WORD tag = format.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
      tag = WAVE_FORMAT_PCM;
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT && format.wBitsPerSample == 32) {
    kind = SampleKind::Float32;
    return true;
  }
  if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16) {
    kind = SampleKind::Int16;
    return true;
  }
  return false;
}

// Our stereo rate to the endpoint's; none is needed when they agree.
class RateConverter {
 public:
  RateConverter(int from, int to) {
    if (from == to) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Medium quality: transparent for speech and announcements, and a short
    // delay, which a queue of tens of ms needs.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(from, to, 2, &error, &io, &quality, nullptr);
    if (error) soxr_ = nullptr;
    ratio_ = double(to) / double(from);
    outRate_ = to;
    failed_ = soxr_ == nullptr;
  }
  ~RateConverter() {
    if (soxr_) soxr_delete(soxr_);
  }
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  bool Failed() const { return failed_; }

  // Converts `frames` stereo frames; the result stays valid until the next call.
  // The resampler holds back its first few ms, so that a fresh output would
  // be handed less than it was written, or nothing at all: the device
  // thread, finding the queue as empty after a write as before it, takes
  // that for an underrun and reopens the output deeper, throwing away what
  // the resampler held (the first words of a call). While it fills, what it
  // holds back is made up with silence ahead, so every write queues its
  // full length from the first one on.
  const std::vector<float>& Convert(const std::vector<float>& in, size_t frames,
                                    size_t& outFrames) {
    if (!soxr_) {
      outFrames = frames;
      return in;
    }
    const double wanted = double(frames) * ratio_;
    out_.resize((size_t(wanted) + 64) * 2);
    size_t used = 0, got = 0;
    soxr_process(soxr_, in.data(), frames, &used, out_.data(), out_.size() / 2, &got);
    size_t pad = 0;
    if (filling_) {
      expected_ += wanted;
      const double owed = expected_ - double(produced_ + got);
      if (owed >= 1) pad = size_t(owed);
      produced_ += got + pad;
      // The resampler's delay is a few ms: once this much has gone through
      // it gives what it takes.
      if (expected_ >= FillingFrames()) filling_ = false;
    }
    if (pad > 0) out_.insert(out_.begin(), pad * 2, 0.0f);
    outFrames = got + pad;
    return out_;
  }

  void Clear() {
    if (soxr_) soxr_clear(soxr_);
    filling_ = true;
    expected_ = 0;
    produced_ = 0;
  }

 private:
  double FillingFrames() const { return 0.1 * outRate_; }

  soxr_t soxr_ = nullptr;
  double ratio_ = 1.0;
  int outRate_ = 0;
  bool failed_ = false;
  std::vector<float> out_;
  bool filling_ = true;  // since creation or Clear, until the resampler's delay is made up
  double expected_ = 0;  // frames owed at the endpoint's rate while filling
  size_t produced_ = 0;  // frames handed out while filling
};

class WasapiSink : public AudioSink {
 public:
  explicit WasapiSink(std::string pcmName) : pcmName_(std::move(pcmName)) {}
  ~WasapiSink() override { Close(); }

  AudioError Open(int rate, int queueMs) override {
    Close();
    if (!EnsureComOnThisThread()) return AudioError::Driver;
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator), enumerator.ReceiveVoid())))
      return AudioError::Driver;
    const HRESULT found =
        pcmName_ == "default"
            ? enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Receive())
            : enumerator->GetDevice(WideFromUtf8(pcmName_).c_str(), device.Receive());
    if (FAILED(found)) return AudioError::Driver;
    if (FAILED(
            device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.ReceiveVoid())))
      return AudioError::Driver;
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client_->GetMixFormat(&mix)) || !mix) {
      Close();
      return AudioError::Driver;
    }
    std::unique_ptr<WAVEFORMATEX, CoTaskFree> format(mix);
    if (!KindOf(*format, kind_) || format->nChannels < 1) {
      Close();
      return AudioError::Format;
    }
    channels_ = format->nChannels;
    frameBytes_ = format->nBlockAlign;
    rate_ = rate;
    mixRate_ = int(format->nSamplesPerSec);
    const HRESULT init = client_->Initialize(
        AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
        REFERENCE_TIME(queueMs) * HundredNsPerMs, 0, format.get(), nullptr);
    if (FAILED(init)) {
      Close();
      return init == AUDCLNT_E_UNSUPPORTED_FORMAT ? AudioError::Format : AudioError::Driver;
    }
    taken_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!taken_ || FAILED(client_->SetEventHandle(taken_)) ||
        FAILED(client_->GetBufferSize(&bufferFrames_)) ||
        FAILED(client_->GetService(__uuidof(IAudioRenderClient), render_.ReceiveVoid()))) {
      Close();
      return AudioError::Driver;
    }
    converter_ = std::make_unique<RateConverter>(rate_, mixRate_);
    if (converter_->Failed()) {
      Close();
      return AudioError::Format;
    }
    started_ = false;
    return AudioError::None;
  }

  void Close() override {
    if (client_ && started_) client_->Stop();
    started_ = false;
    render_.Reset();
    client_.Reset();
    converter_.reset();
    if (taken_) ::CloseHandle(taken_);
    taken_ = nullptr;
    bufferFrames_ = 0;
    settled_ = 0;
  }

  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>& stop) override {
    if (!client_) return false;
    if (frames <= 0) return true;
    input_.resize(size_t(frames) * 2);
    for (size_t i = 0; i < input_.size(); ++i) input_[i] = float(stereo[i]) / 32768.0f;
    size_t outFrames = 0;
    const std::vector<float>& out = converter_->Convert(input_, size_t(frames), outFrames);
    return Play(out.data(), outFrames, stop);
  }

  bool HasOwnClock() const override { return true; }

  long QueuedFrames() override {
    if (!client_) return 0;
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding))) return 0;
    return ToOurFrames(padding);
  }

  // Under Wine the endpoint's queue falls in steps, at times faster than it
  // plays: after a late wake its driver hands two periods at once to the
  // device below, and the queue reads (all but) empty while the device still
  // plays them. Taken for an underrun, that reopened the output, a hole in
  // what plays. What was queued cannot have been heard faster than real
  // time: the queue, or, where it fell faster, what it held less what real
  // time has played since. A device that runs dry shows the same by the
  // time it would have played out.
  long PendingFrames() override {
    Settle(QueuedFrames());
    return long(settled_);
  }

  long QueueCapacity() const override { return ToOurFrames(bufferFrames_); }
  // Under Wine, refills of half the queue lost two thirds of a tone: the
  // endpoint's padding falls in steps that look like an underrun. Small
  // steps until that is understood on Windows itself.
  bool RefillsByHalves() const override { return false; }

  void Drop() override {
    if (!client_) return;
    if (started_) client_->Stop();
    client_->Reset();
    started_ = false;
    settled_ = 0;
    converter_->Clear();
  }

 private:
  void Settle(long queued) {
    const auto now = std::chrono::steady_clock::now();
    if (started_)
      settled_ -= std::chrono::duration<double>(now - settledAt_).count() * double(rate_);
    settled_ = std::max(settled_, double(queued));
    settledAt_ = now;
  }

  long ToOurFrames(UINT32 endpointFrames) const {
    if (mixRate_ <= 0) return 0;
    return long(int64_t(endpointFrames) * rate_ / mixRate_);
  }

  // Waits for room as long as a playing endpoint takes to make it; one that
  // takes nothing for two seconds is lost.
  bool Play(const float* stereo, size_t frames, const std::atomic<bool>& stop) {
    using clock = std::chrono::steady_clock;
    const auto giveUp = clock::now() + std::chrono::seconds(2);
    while (frames > 0) {
      if (stop) return true;
      UINT32 padding = 0;
      if (FAILED(client_->GetCurrentPadding(&padding))) return false;
      const UINT32 room = bufferFrames_ > padding ? bufferFrames_ - padding : 0;
      if (room == 0) {
        if (!Start()) return false;
        if (clock::now() > giveUp) return false;
        ::WaitForSingleObject(taken_, 50);
        continue;
      }
      const UINT32 n = UINT32(std::min<size_t>(room, frames));
      BYTE* data = nullptr;
      if (FAILED(render_->GetBuffer(n, &data))) return false;
      Fill(data, stereo, n);
      if (FAILED(render_->ReleaseBuffer(n, 0))) return false;
      Settle(0);
      settled_ += double(ToOurFrames(n));
      stereo += size_t(n) * 2;
      frames -= n;
      // Started once there is something to play, so it does not begin dry.
      if (!Start()) return false;
    }
    return true;
  }

  bool Start() {
    if (started_) return true;
    started_ = SUCCEEDED(client_->Start());
    settledAt_ = std::chrono::steady_clock::now();  // it plays from now on
    return started_;
  }

  // Stereo to the endpoint's layout: left and right on the first two
  // channels, silence on the rest; a mono endpoint gets both halves.
  void Fill(BYTE* data, const float* stereo, UINT32 frames) const {
    for (UINT32 f = 0; f < frames; ++f) {
      const float left = stereo[size_t(f) * 2];
      const float right = stereo[size_t(f) * 2 + 1];
      BYTE* frame = data + size_t(f) * frameBytes_;
      for (int c = 0; c < channels_; ++c) {
        float v = channels_ == 1 ? (left + right) * 0.5f : c == 0 ? left : c == 1 ? right : 0.0f;
        v = std::clamp(v, -1.0f, 1.0f);
        if (kind_ == SampleKind::Float32) {
          reinterpret_cast<float*>(frame)[c] = v;
        } else {
          reinterpret_cast<int16_t*>(frame)[c] = int16_t(std::lround(v * 32767.0f));
        }
      }
    }
  }

  std::string pcmName_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  HANDLE taken_ = nullptr;  // set by the endpoint each time it has taken a period
  std::unique_ptr<RateConverter> converter_;
  std::vector<float> input_;
  SampleKind kind_ = SampleKind::Float32;
  int channels_ = 2;
  int frameBytes_ = 8;
  int rate_ = 0;
  int mixRate_ = 0;
  UINT32 bufferFrames_ = 0;
  bool started_ = false;
  double settled_ = 0;  // our frames the endpoint has yet to play, by PendingFrames
  std::chrono::steady_clock::time_point settledAt_{};
};

}  // namespace

std::unique_ptr<AudioSink> MakeSystemSink(const std::string& pcmName) {
  return std::make_unique<WasapiSink>(pcmName);
}
