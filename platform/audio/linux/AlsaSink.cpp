// The real output: an ALSA playback PCM, opened non-blocking so that a device
// that stops taking data can never hold the device thread (and with it every
// caller that stops a source) for long. The queue is kept short (tens of ms):
// what a stream holds ahead lives in its own ring, where STOP can drop it.
// A sound server (PulseAudio, PipeWire) gets a deeper one: its queue is fed
// by the server's own ordinary-priority thread, which a busy machine keeps
// from the processor for 70 ms and more now and then; a drop still empties
// it at once.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/audio/AudioSink.h"

namespace {

// Long enough to ride out such a stall of the sound server with half of it
// left to play (the device thread refills it half at a time), and as deep as
// the engine would make it after underruns: a reopen to deepen it is one
// more hole.
constexpr int SoundServerQueueMs = 240;

// ALSA prints its complaints (such as a missing card) to stderr; the daemon's
// stderr goes to the journal, where they would be noise. We report through
// error codes instead.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class AlsaSink : public AudioSink {
 public:
  explicit AlsaSink(std::string pcmName) : pcmName_(std::move(pcmName)) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
  }
  ~AlsaSink() override { Close(); }

  AudioError Open(int rate, int queueMs) override {
    Close();
    if (snd_pcm_open(&pcm_, pcmName_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return AudioError::Driver;
    }
    // Sound servers are reached through ALSA's external plugins.
    if (snd_pcm_type(pcm_) == SND_PCM_TYPE_IOPLUG) queueMs = std::max(queueMs, SoundServerQueueMs);
    if (!Configure(rate, queueMs)) {
      Close();
      return AudioError::Format;
    }
    if (!ProbeClock()) {
      Close();
      return AudioError::Driver;
    }
    return AudioError::None;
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

  bool HasOwnClock() const override { return clocked_; }

  long QueuedFrames() override {
    if (!pcm_ || !clocked_) return 0;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) return 0;  // an underrun: nothing queued; the next write recovers
    return std::max(0L, long(bufferFrames_) - long(avail));
  }

  long PendingFrames() override {
    if (!pcm_ || !clocked_) return 0;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0) return 0;  // an underrun: the next write recovers
    return std::max(0L, long(delay));
  }

  long QueueCapacity() const override { return long(bufferFrames_); }

  void Drop() override {
    if (!pcm_) return;
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
  }

 private:
  // A short device queue refilled in two periods: the device thread wakes
  // once a period has played, not more often. The device may offer other
  // sizes and we take what it gives. Playback starts with the first period
  // written.
  bool Configure(int rate, int queueMs) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned r = unsigned(rate);
    unsigned bufferUs = unsigned(queueMs) * 1000u;
    unsigned periodUs = bufferUs / 2;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw, 2) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm_, hw, &r, &dir) < 0 || r != unsigned(rate))
      return false;
    dir = 0;
    if (snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &bufferUs, &dir) < 0) return false;
    dir = 0;
    if (snd_pcm_hw_params_set_period_time_near(pcm_, hw, &periodUs, &dir) < 0) return false;
    if (snd_pcm_hw_params(pcm_, hw) < 0) return false;
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames_);
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(pcm_, sw, period ? period : 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm_, sw, period ? period : 1) < 0 ||
        snd_pcm_sw_params(pcm_, sw) < 0)
      return false;
    return snd_pcm_prepare(pcm_) >= 0;
  }

  // ALSA does not say whether a PCM ends in a clock: a chain of file and null
  // plugins takes everything at once. Whether a short write of silence is
  // still queued afterwards tells. Some PCMs open and then fail every write
  // (a file plugin whose file cannot be created): false, such a PCM is not
  // usable.
  // A device with a clock drops the probe unplayed. Without one, a second
  // buffer goes after the first: the file plugin writes its file a buffer
  // late, and only then finds it cannot.
  bool ProbeClock() {
    clocked_ = false;
    std::vector<int16_t> silence(bufferFrames_ * 2, 0);
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, silence.data(), bufferFrames_);
    if (n == -EAGAIN) return true;
    if (n < 0) return false;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) return false;
    clocked_ = snd_pcm_uframes_t(avail) < bufferFrames_;
    if (clocked_) {
      Drop();
      return true;
    }
    const snd_pcm_sframes_t again = snd_pcm_writei(pcm_, silence.data(), bufferFrames_);
    return again >= 0 || again == -EAGAIN;
  }

  std::string pcmName_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t bufferFrames_ = 0;
  bool clocked_ = false;
};

}  // namespace

std::unique_ptr<AudioSink> MakeSystemSink(const std::string& pcmName) {
  return std::make_unique<AlsaSink>(pcmName);
}
