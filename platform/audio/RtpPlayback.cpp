#include "platform/audio/RtpPlayback.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/AudioEngine.h"
#include "platform/thread/Thread.h"

uint8_t MuLawToUnsigned8(uint8_t mulaw) {
  // G.711 expansion to 16-bit linear, then its top byte made unsigned.
  const int u = ~mulaw & 0xFF;
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  int linear = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  if (u & 0x80) linear = -linear;
  return uint8_t((linear >> 8) + 128);
}

void MuLawConverter::Convert(const uint8_t* mulaw, int size) {
  if (!active_ || size <= 0 || !OnConvert) return;
  std::vector<uint8_t> pcm(size_t(size), 0);
  std::transform(mulaw, mulaw + size, pcm.begin(), MuLawToUnsigned8);
  bool stop = false;
  OnConvert(pcm.data(), size, stop);
}

namespace {
constexpr int DeviceRate = 44100;
using Clock = std::chrono::steady_clock;
constexpr auto IdleDetach = std::chrono::seconds(2);
constexpr double PaceMargin = 1.01;
}  // namespace

namespace {
// The paced pull's own rate conversion to the device's rate. The mixer's
// converter is tuned for music and holds back around 100 ms of 8 kHz input
// before it gives anything; a short queue would run dry in front of it and
// be flushed with a click every time. This one holds about 15 ms.
class LowLatencyResampler {
 public:
  LowLatencyResampler(int from, int to, int channels) : channels_(channels) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_LQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    rt.log2_min_dft_size = 6;
    rt.log2_large_dft_size = 8;
    soxr_error_t err = nullptr;
    soxr_ = soxr_create(from, to, unsigned(channels), &err, &io, &q, &rt);
    if (err) soxr_ = nullptr;
    ratio_ = double(to) / from;
  }
  ~LowLatencyResampler() {
    if (soxr_) soxr_delete(soxr_);
  }
  LowLatencyResampler(const LowLatencyResampler&) = delete;
  LowLatencyResampler& operator=(const LowLatencyResampler&) = delete;
  bool Usable() const { return soxr_ != nullptr; }
  // Converts `frames` frames; what comes out may lag behind what went in.
  void Process(const float* in, size_t frames, std::vector<float>& out) {
    out.resize((size_t(double(frames) * ratio_) + 64) * size_t(channels_));
    size_t idone = 0, odone = 0;
    soxr_process(soxr_, in, frames, &idone, out.data(), out.size() / size_t(channels_), &odone);
    out.resize(odone * size_t(channels_));
  }

 private:
  soxr_t soxr_ = nullptr;
  int channels_;
  double ratio_ = 1;
};
}  // namespace

struct SpeechOutput::Impl {
  int deviceNumber = 0;
  SpeechStreamInput* input = nullptr;
  std::thread thread;
  std::mutex control;  // Run and Stop: the thread object
  std::atomic<bool> playing{false};
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  // The pull's own, kept from one run to the next: a device found once is not
  // probed again for every utterance.
  std::shared_ptr<AudioDevice> dev;
  Clock::time_point retryAt{};

  // Sleeps `duration` unless told to stop; returns true when told to stop.
  bool Wait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lk(lock);
    return wake.wait_for(lk, duration, [&] { return stop; });
  }

  static void ToFloat(const SpeechStreamInput& in, const uint8_t* bytes, int count,
                      std::vector<float>& out) {
    if (in.BitsPerSample == 16) {
      out.resize(size_t(count / 2));
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = float(int16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8))) / 32768.0f;
    } else {
      out.resize(size_t(count));
      for (int i = 0; i < count; ++i) out[size_t(i)] = float(int(bytes[i]) - 128) / 128.0f;
    }
  }

  // Pulls what the input has into the device's ring; when the device cannot
  // be opened the input is still drained (and dropped) so that its writer
  // never backs up, and the device is tried again every few seconds.
  void Pull(std::chrono::milliseconds poll, int framesInBuffer, std::chrono::milliseconds lead) {
    SetCurrentThreadName("speech-out");
    // A short queue is only as safe as the thread that tops it up: this one
    // wakes every few milliseconds for a moment, like the device thread it feeds.
    if (lead.count() > 0) SetCurrentThreadPriority(ThreadPriority::TimeCritical);
    SpeechStreamInput& in = *input;
    const int channels = std::clamp(in.Channels, 1, 2);
    const int bytesPerFrame = channels * (in.BitsPerSample == 16 ? 2 : 1);
    const PcmFormat format{std::max(in.SampleRate, 1000), channels};
    // Room for the frames asked for plus what arrives between two pulls.
    const double capacity =
        double(framesInBuffer) / format.rate + 2 * std::chrono::duration<double>(poll).count();
    auto ring = std::make_shared<PcmRing>(capacity);
    const bool paced = lead.count() > 0;
    std::unique_ptr<LowLatencyResampler> resampler;
    if (paced && format.rate != DeviceRate)
      resampler = std::make_unique<LowLatencyResampler>(format.rate, DeviceRate, channels);
    if (resampler && !resampler->Usable()) resampler.reset();  // the mixer's converter then
    std::vector<float> converted;
    const double topUp =
        paced ? std::min(capacity, std::chrono::duration<double>(lead).count()) : capacity;
    // A paced pull takes no more than the time played allows (a little over,
    // for a card whose clock runs fast), whatever the device takes: a device
    // that swallows audio at once, or none, must not run the input's clock ahead.
    const double allowanceCap = 2 * topUp * format.rate;  // frames
    double allowance = allowanceCap;
    auto lastGrant = Clock::now();
    // Silence needs no device and no thread: after a while without speech the
    // ring is taken off the device (so that it can be released) and the pull
    // ends; the owner starts it again with the next speech.
    bool attached = false;
    auto lastAudio = Clock::now();
    std::vector<uint8_t> bytes(size_t(bytesPerFrame) * size_t(format.rate) / 10);
    std::vector<float> samples;
    // Pulling more often than the polling interval keeps a short lead (the
    // speech path starts playing with about 60 ms held) free of gaps.
    auto wait = std::clamp(poll, std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    // A short queue needs several top-ups within its length.
    if (paced) wait = std::clamp(lead / 4, std::chrono::milliseconds(2), wait);
    do {
      if (!dev && Clock::now() >= retryAt) {
        // Why it failed is the engine's to tell (once); here it is only retried.
        AudioError error = AudioError::None;
        dev = AudioEngine::Instance().OpenDevice(deviceNumber, DeviceRate, error);
        retryAt = Clock::now() + std::chrono::seconds(3);
      }
      if (paced) {
        const auto now = Clock::now();
        allowance = std::min(allowanceCap,
                             allowance + std::chrono::duration<double>(now - lastGrant).count() *
                                             format.rate * PaceMargin);
        lastGrant = now;
      }
      while (!dev || ring->BufferedSeconds() < topUp) {
        int want = int(bytes.size());
        if (dev) {
          const double room = topUp - ring->BufferedSeconds();
          want = std::min(want, std::max(bytesPerFrame, int(room * format.rate) * bytesPerFrame));
        }
        if (paced) {
          want = std::min(want, int(allowance) * bytesPerFrame);
          if (want <= 0) break;
        }
        int got = 0;
        try {
          got = in.Read ? in.Read(bytes.data(), want) : 0;
        } catch (const std::exception&) {
          got = 0;  // a failing input counts as an empty one: speech goes on after it
        }
        got = std::min(got, want);
        got -= got % bytesPerFrame;
        if (got <= 0) break;
        lastAudio = Clock::now();
        allowance -= double(got / bytesPerFrame);
        if (!dev) continue;
        if (!attached) {
          dev->Attach(ring);
          attached = true;
        }
        ToFloat(in, bytes.data(), got, samples);
        if (resampler) {
          resampler->Process(samples.data(), size_t(got / bytesPerFrame), converted);
          ring->Push(PcmFormat{DeviceRate, channels}, converted.data(),
                     converted.size() / size_t(channels));
        } else {
          ring->Push(format, samples.data(), size_t(got / bytesPerFrame));
        }
      }
      if ((!attached || ring->Empty()) && Clock::now() - lastAudio > IdleDetach) break;
    } while (!Wait(wait));
    ring->Cancel();
    if (attached) dev->Detach(ring);
    playing = false;
  }
};

SpeechOutput::SpeechOutput() : impl_(std::make_unique<Impl>()) {}
SpeechOutput::~SpeechOutput() {
  Stop();
}

void SpeechOutput::SetDeviceNumber(int n) {
  impl_->deviceNumber = n;
}
void SpeechOutput::SetInput(SpeechStreamInput* input) {
  impl_->input = input;
}

void SpeechOutput::Run() {
  std::lock_guard<std::mutex> c(impl_->control);
  if (impl_->playing || !impl_->input) return;
  // A pull that ended by itself is gone or just going.
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stop = false;
  }
  impl_->playing = true;
  impl_->thread =
      std::thread(&Impl::Pull, impl_.get(), PollingInterval, FramesInBuffer, LeadInRing);
}

void SpeechOutput::Stop() {
  std::lock_guard<std::mutex> c(impl_->control);
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  impl_->playing = false;
}

bool SpeechOutput::Playing() const {
  return impl_->playing;
}
