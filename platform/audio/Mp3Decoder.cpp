#include "platform/audio/Mp3Decoder.h"

#include <mpg123.h>

#include <mutex>
#include <vector>

Mp3Decoder::Mp3Decoder() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  mh_ = mpg123_new(nullptr, nullptr);
  if (!mh_) return;
  mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Live streams start anywhere and carry junk: never give up looking for the
  // next frame, and play every frame as it comes (no gapless trimming).
  mpg123_param(mh_, MPG123_RESYNC_LIMIT, -1, 0);
  mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  // Native rate and channels, float samples: the mixer resamples itself.
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  mpg123_format_none(mh_);
  for (size_t i = 0; i < count; ++i)
    if (mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK)
      mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(mh_) != MPG123_OK) {
    mpg123_delete(mh_);
    mh_ = nullptr;
  }
}

Mp3Decoder::~Mp3Decoder() {
  if (mh_) {
    mpg123_close(mh_);
    mpg123_delete(mh_);
  }
}

// After a hard decoder error the stream goes on: start afresh from the next
// bytes rather than give up on the whole stream.
void Mp3Decoder::Reset() {
  mpg123_close(mh_);
  mpg123_open_feed(mh_);
}

void Mp3Decoder::Restart() {
  if (mh_) Reset();
}

void Mp3Decoder::ReadFrameInfo() {
  mpg123_frameinfo info{};
  if (mpg123_info(mh_, &info) != MPG123_OK || info.bitrate <= 0) return;
  bytesPerSecond_ = info.bitrate * 1000 / 8;
  if (info.layer == 1)
    samplesPerFrame_ = 384;
  else if (info.layer == 2 || info.version == MPG123_1_0)
    samplesPerFrame_ = 1152;
  else
    samplesPerFrame_ = 576;
}

bool Mp3Decoder::Feed(const uint8_t* data, size_t size, const AudioFn& onAudio) {
  if (!mh_) return false;
  if (size > 0 && mpg123_feed(mh_, data, size) != MPG123_OK) {
    Reset();
    return true;
  }
  std::vector<float> converted;
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    const int r = mpg123_decode_frame(mh_, &num, &audio, &bytes);
    if (r == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(mh_, &rate, &channels, &encoding);
      format_ = {int(rate), channels};
      isFloat_ = encoding == MPG123_ENC_FLOAT_32;
      continue;
    }
    if (r == MPG123_OK) {
      if (bytes == 0 || format_.channels <= 0) continue;
      ReadFrameInfo();
      const float* samples = reinterpret_cast<const float*>(audio);
      size_t frames = bytes / (sizeof(float) * size_t(format_.channels));
      if (!isFloat_) {
        const int16_t* s16 = reinterpret_cast<const int16_t*>(audio);
        frames = bytes / (sizeof(int16_t) * size_t(format_.channels));
        converted.resize(frames * size_t(format_.channels));
        for (size_t i = 0; i < converted.size(); ++i) converted[i] = float(s16[i]) / 32768.0f;
        samples = converted.data();
      }
      frames_ += frames;
      if (!onAudio(format_, samples, frames)) return false;
      continue;
    }
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) return true;
    Reset();
    return true;
  }
}
