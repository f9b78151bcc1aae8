/*
 * Plays one file input at a time on a device. Run stops any playback first, opens a decoder and
 * then a device from AudioEngine, and builds a ring sized from Latency. It then starts a thread
 * that pushes decoded audio into the ring, ends it, and waits for it to play out. active is set
 * before that thread starts and cleared by the thread at its end, so Status turns Idle when a file
 * finishes by itself. Stop cancels the ring and joins the thread.
 */
#include "platform/audio/FilePlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio/AudioEngine.h"
#include "platform/thread/Thread.h"

namespace {
constexpr int DeviceRate = 44100;
}

bool Mp3FileInput::Valid() const {
  auto decoder = OpenMp3FileDecoder(FileName());
  if (!decoder) return false;
  bool audio = false;
  decoder->DecodeAll([&](const PcmFormat&, const float*, size_t frames) {
    // Returning !audio stops decoding at the first callback that carries frames.
    audio = frames > 0;
    return !audio;  // the first frame of audio settles it
  });
  return audio;
}

std::unique_ptr<FileDecoder> Mp3FileInput::OpenDecoder() const {
  return OpenMp3FileDecoder(FileName());
}

std::unique_ptr<FileDecoder> WavFileInput::OpenDecoder() const {
  return OpenSndFileDecoder(FileName());
}

struct FilePlayer::Impl {
  int deviceNumber = 0;
  AudioFileInput* input = nullptr;
  std::atomic<bool> active{false};
  std::shared_ptr<PcmRing> ring;
  std::thread thread;

  void Play(std::unique_ptr<FileDecoder> decoder, std::shared_ptr<AudioDevice> dev,
            std::shared_ptr<PcmRing> r) {
    SetCurrentThreadName("file-play");
    dev->Attach(r);
    decoder->DecodeAll(
        [&](const PcmFormat& f, const float* d, size_t n) { return r->Push(f, d, n); });
    r->End();
    r->WaitPlayedOut();  // or cancelled by Stop
    // Detaching before clearing active keeps Status at Playing until the device has let go of the
    // ring.
    dev->Detach(r);
    active = false;
  }
};

FilePlayer::FilePlayer() : impl_(std::make_unique<Impl>()) {}
FilePlayer::~FilePlayer() {
  // A joinable std::thread must not be destroyed, so the destructor stops and joins playback
  // first.
  Stop();
}

int FilePlayer::DeviceNumber() const {
  return impl_->deviceNumber;
}
void FilePlayer::SetDeviceNumber(int n) {
  impl_->deviceNumber = n;
}
void FilePlayer::SetInput(AudioFileInput* input) {
  impl_->input = input;
}
AudioFileInput* FilePlayer::Input() const {
  return impl_->input;
}

AudioError FilePlayer::Run() {
  Stop();
  // No input, or a file that does not decode, returns None and stays idle.
  if (!impl_->input) return AudioError::None;
  auto decoder = impl_->input->OpenDecoder();
  if (!decoder) return AudioError::None;  // nothing to play: stays idle
  AudioError error = AudioError::None;
  auto dev = AudioEngine::Instance().OpenDevice(impl_->deviceNumber, DeviceRate, error);
  if (!dev) return error;
  const AudioEngine& engine = AudioEngine::Instance();
  const std::chrono::duration<double> refill = engine.UpdatePeriod();
  // Latency is raised to at least 100 ms and given in seconds: 300 ms gives 0.3, and 50 ms gives
  // 0.1. The refill step is the engine's update period in seconds.
  impl_->ring = std::make_shared<PcmRing>(
      std::chrono::duration<double>(std::max(Latency, std::chrono::milliseconds(100))).count(),
      refill.count());
  impl_->active = true;
  impl_->thread =
      std::thread(&Impl::Play, impl_.get(), std::move(decoder), std::move(dev), impl_->ring);
  return AudioError::None;
}

void FilePlayer::Stop() {
  // Not joinable means nothing was started or playback was already joined.
  if (!impl_->thread.joinable()) return;
  // Cancelling the ring releases the playback thread from its wait, so join can return.
  impl_->ring->Cancel();
  impl_->thread.join();
  impl_->active = false;
}

OutputStatus FilePlayer::Status() const {
  return impl_->active ? OutputStatus::Playing : OutputStatus::Idle;
}
