/*
 * Plays one file input at a time on a device. Run stops any playback first, opens a decoder and a
 * device, and builds a ring sized from Latency. It then starts a thread that pushes decoded audio
 * into the ring until the file ends and the ring plays out. active is set before the thread starts
 * and cleared by the thread itself, so Status turns idle when playback ends without a Stop. Stop
 * cancels the ring and joins the thread.
 */
#include "platform/audio/FileOutput.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio/AudioEngine.h"

namespace {
constexpr int DeviceRate = 44100;
}

bool TMP3In::Valid() const {
  auto decoder = OpenMp3FileDecoder(FileName());
  if (!decoder) return false;
  bool audio = false;
  decoder->DecodeAll([&](const TPcmFormat&, const float*, size_t frames) {
    audio = frames > 0;
    // Returning !audio stops decoding at the first callback that carries frames.
    return !audio;  // the first frame of audio settles it
  });
  return audio;
}

std::unique_ptr<TFileDecoder> TMP3In::OpenDecoder() const { return OpenMp3FileDecoder(FileName()); }

std::unique_ptr<TFileDecoder> TWaveIn::OpenDecoder() const { return OpenSndFileDecoder(FileName()); }

struct TDXAudioOut::Impl {
  int deviceNumber = 0;
  TAudioFileInput* input = nullptr;
  std::atomic<bool> active{false};
  std::shared_ptr<TPcmRing> ring;
  std::thread thread;

  void Play(std::unique_ptr<TFileDecoder> decoder, std::shared_ptr<TAudioDevice> dev,
            std::shared_ptr<TPcmRing> r) {
    dev->Attach(r);
    decoder->DecodeAll([&](const TPcmFormat& f, const float* d, size_t n) { return r->Push(f, d, n); });
    r->End();
    // Returns once the ring has played out or been cancelled.
    r->WaitPlayedOut();  // or cancelled by Stop
    // Detaching before clearing active keeps Status at playing until the device lets go of the
    // ring.
    dev->Detach(r);
    active = false;
  }
};

TDXAudioOut::TDXAudioOut() : impl_(std::make_unique<Impl>()) {}
TDXAudioOut::~TDXAudioOut() { Stop(); }

int TDXAudioOut::DeviceNumber() const { return impl_->deviceNumber; }
void TDXAudioOut::SetDeviceNumber(int n) { impl_->deviceNumber = n; }
void TDXAudioOut::SetInput(TAudioFileInput* input) { impl_->input = input; }
TAudioFileInput* TDXAudioOut::Input() const { return impl_->input; }

int TDXAudioOut::Run() {
  Stop();
  if (!impl_->input) return 0;
  auto decoder = impl_->input->OpenDecoder();
  // A missing input or undecodable file returns 0 and leaves the output idle.
  if (!decoder) return 0;  // nothing to play: stays idle
  int error = 0;
  auto dev = TAudioEngine::Instance().OpenDevice(impl_->deviceNumber, DeviceRate, &error);
  if (!dev) return error;
  const TAudioEngine& engine = TAudioEngine::Instance();
  // Latency is raised to at least 100 and divided by 1000, as is the engine's update period. A
  // Latency of 50 gives 0.1.
  impl_->ring = std::make_shared<TPcmRing>(std::max(Latency, 100) / 1000.0,
                                           engine.UpdatePeriodMs() / 1000.0);
  impl_->active = true;
  impl_->thread = std::thread(&Impl::Play, impl_.get(), std::move(decoder), std::move(dev),
                              impl_->ring);
  return 0;
}

void TDXAudioOut::Stop() {
  if (!impl_->thread.joinable()) return;
  // Cancelling the ring releases the playback thread from its wait, so join can return.
  impl_->ring->Cancel();
  impl_->thread.join();
  impl_->active = false;
}

TOutputStatus TDXAudioOut::Status() const {
  return impl_->active ? TOutputStatus::tosPlaying : TOutputStatus::tosIdle;
}
