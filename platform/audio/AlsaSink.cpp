// The real output: an ALSA playback PCM, opened non-blocking so that a device
// that stops taking data can never hold the device thread (and with it every
// caller that stops a source) for long.
#include <alsa/asoundlib.h>

#include <chrono>
#include <mutex>

#include "platform/audio/AudioSink.h"
#include "platform/audio/bass.h"

namespace {

// ALSA prints its complaints (such as a missing card) to stderr; the daemon's
// stderr goes to the journal, where they would be noise. We report through
// error codes instead.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class TAlsaSink : public TAudioSink {
 public:
  explicit TAlsaSink(std::string pcmName) : pcmName_(std::move(pcmName)) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
  }
  ~TAlsaSink() override { Close(); }

  bool Open(int rate, int bufferMs, int* error) override {
    Close();
    int err = snd_pcm_open(&pcm_, pcmName_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      *error = BASS_ERROR_DRIVER;
      return false;
    }
    err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                             unsigned(rate), 1, unsigned(bufferMs) * 1000u);
    if (err < 0) {
      Close();
      *error = BASS_ERROR_FORMAT;
      return false;
    }
    return true;
  }

  void Close() override {
    if (pcm_) {
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
  }

  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>& stop) override {
    if (!pcm_) return false;
    using clock = std::chrono::steady_clock;
    const auto giveUp = clock::now() + std::chrono::seconds(2);
    while (frames > 0) {
      if (stop) return true;
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, stereo, snd_pcm_uframes_t(frames));
      if (n == -EAGAIN) {
        // Full: wait for room, but a device that never drains is a lost one.
        if (clock::now() > giveUp) return false;
        snd_pcm_wait(pcm_, 50);
        continue;
      }
      if (n < 0) {
        if (snd_pcm_recover(pcm_, int(n), 1) < 0) return false;
        if (clock::now() > giveUp) return false;
        continue;
      }
      stereo += n * 2;
      frames -= int(n);
    }
    return true;
  }

  long Queued() override {
    if (!pcm_) return 0;
    snd_pcm_sframes_t d = 0;
    if (snd_pcm_delay(pcm_, &d) < 0 || d < 0) return 0;
    return long(d);
  }

 private:
  std::string pcmName_;
  snd_pcm_t* pcm_ = nullptr;
};

}  // namespace

std::unique_ptr<TAudioSink> MakeAlsaSink(const std::string& pcmName) {
  return std::make_unique<TAlsaSink>(pcmName);
}
