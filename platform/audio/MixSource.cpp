#include "platform/audio/MixSource.h"

#include <soxr.h>

#include <algorithm>

#include "platform/audio/MixMath.h"

MixSource::MixSource(std::shared_ptr<PcmRing> ring, int deviceRate)
    : ring_(std::move(ring)), deviceRate_(deviceRate) {}

MixSource::~MixSource() {
  DropResampler();
}

void MixSource::DropResampler() {
  if (resampler_) soxr_delete(resampler_);
  resampler_ = nullptr;
}

void MixSource::Add(float* mix, const float* src, int frames) const {
  if (format_.channels == 1)
    AddMono(mix, src, size_t(frames));
  else
    AddStereo(mix, src, size_t(frames));
}

void MixSource::DrainToTail() {
  if (!resampler_) return;
  out_.resize(size_t(1024) * format_.channels);
  for (int guard = 0; guard < 256; ++guard) {
    size_t odone = 0;
    soxr_process(resampler_, nullptr, 0, nullptr, out_.data(), 1024, &odone);
    if (odone == 0) break;
    AddToTail(out_.data(), odone);
  }
  DropResampler();
}

void MixSource::SetRatio(bool atOnce) {
  if (!resampler_ || !ring_->FollowsLead()) return;
  const double rate = std::clamp(ring_->Rate(), 1 - MaxRateTrim, 1 + MaxRateTrim);
  if (rate == rateSet_) return;
  rateSet_ = rate;
  // A change glides over a few hundred ms of output: never heard as a step.
  const size_t slew = atOnce ? 0 : size_t(deviceRate_ / 4);
  soxr_set_io_ratio(resampler_, rate * format_.rate / deviceRate_, slew);
}

void MixSource::CreateVariableRate() {
  // The ratio of the rates given is the largest it may take.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_error_t err = nullptr;
  const double base = double(format_.rate) / deviceRate_;
  resampler_ = soxr_create(base * (1 + 2 * MaxRateTrim), 1, unsigned(format_.channels), &err, &io,
                           &q, nullptr);
  if (err) resampler_ = nullptr;  // played at its own rate rather than not at all
}

bool MixSource::TrimWanted() const {
  return !resampler_ && !trim_ && format_.rate == deviceRate_ && ring_->FollowsLead() &&
         ring_->Rate() != 1.0;
}

void MixSource::StartTrim() {
  trim_ = std::make_unique<RateInterpolator>(format_.channels);
  // At the position of the next frame: the trim's first output is that frame
  // itself, and the pace changes from there on without a seam.
  trim_->Restart(playedAny_ ? lastPlayed_ : nullptr);
}

void MixSource::AddToTail(const float* src, size_t frames) {
  tail_.erase(tail_.begin(), tail_.begin() + ptrdiff_t(tailPos_ * 2));
  tailPos_ = 0;
  const size_t at = tail_.size();
  tail_.resize(at + frames * 2, 0.0f);
  Add(tail_.data() + at, src, int(frames));
}

bool MixSource::DrainTrimToTail() {
  if (!trim_) return false;
  float last[4 * RateInterpolator::MaxChannels];
  const size_t made = trim_->Drain(last, 4);
  if (made == 0) return false;
  AddToTail(last, made);
  return true;
}

// The ring's oldest block as the next input, read in place; false when the
// ring has nothing.
bool MixSource::TakeInput() {
  PcmRing::Block block;
  if (!ring_->Front(block)) return false;
  if (!(block.format == format_)) {
    DrainToTail();  // the old format's last samples come first
    DrainTrimToTail();
    trim_.reset();
    playedAny_ = false;
    format_ = block.format;
    if (ring_->FollowsLead() && format_.rate != deviceRate_) {
      // Variable rate: the stream's pace follows its lead.
      CreateVariableRate();
      rateSet_ = 0;
      SetRatio(true);
    } else if (ring_->FollowsLead()) {
      // At the device rate: nothing to do until a trim is asked for.
    } else if (format_.rate != deviceRate_) {
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
      soxr_error_t err = nullptr;
      resampler_ = soxr_create(format_.rate, deviceRate_, unsigned(format_.channels), &err, &io, &q,
                               nullptr);
      if (err) resampler_ = nullptr;  // played unresampled rather than not at all
    }
  }
  in_ = block.samples;
  inFrames_ = block.frames;
  return inFrames_ > 0;
}

void MixSource::Consume(size_t frames) {
  in_ += frames * size_t(format_.channels);
  inFrames_ -= frames;
  ring_->Consume(frames);
}

int MixSource::MixInto(float* mix, int frames) {
  int produced = 0;
  // A step may span many small blocks; a pass that neither plays nor takes
  // anything, many times over, ends it rather than spin.
  int producedBefore = 0;
  const float* inBefore = nullptr;
  for (int idle = 0; produced < frames && !done_ && idle < 64;
       idle = produced != producedBefore || in_ != inBefore ? 0 : idle + 1) {
    producedBefore = produced;
    inBefore = in_;
    const int want = frames - produced;
    const size_t tailLeft = tail_.size() / 2 - tailPos_;
    if (tailLeft > 0) {
      const int n = int(std::min<size_t>(size_t(want), tailLeft));
      AddStereo(mix + 2 * produced, tail_.data() + 2 * tailPos_, size_t(n));
      tailPos_ += size_t(n);
      produced += n;
      continue;
    }
    if (inFrames_ == 0 && !TakeInput()) {
      if (resampler_) {
        // The resampler holds back up to ~90 ms until it has a block's worth
        // of input; a live source that pauses must not leave the end of what
        // it said in there until it speaks again. Flush it; the next input
        // starts a fresh one.
        DrainToTail();
        format_ = PcmFormat{};
        continue;
      }
      // The trim holds back two frames for its curve: played now, so that
      // the end of what was said is heard before a pause, not after it.
      if (DrainTrimToTail()) continue;
      if (!ring_->Ended()) break;  // stalled: the rest of the period is silence
      done_ = true;
      ring_->MarkPlayedOut();
      break;
    }
    if (inFrames_ == 0) continue;
    if (TrimWanted()) StartTrim();
    const float* src = in_;
    const size_t avail = inFrames_;
    if (trim_) {
      trim_->SetRatio(std::clamp(ring_->Rate(), 1 - MaxRateTrim, 1 + MaxRateTrim));
      out_.resize(size_t(want) * format_.channels);
      size_t used = 0;
      const size_t made = trim_->Process(src, avail, used, out_.data(), size_t(want));
      Consume(used);
      Add(mix + 2 * produced, out_.data(), int(made));
      produced += int(made);
      continue;
    }
    if (!resampler_) {
      const int n = int(std::min<size_t>(size_t(want), avail));
      Add(mix + 2 * produced, src, n);
      if (ring_->FollowsLead() && n > 0) {
        std::copy_n(src + size_t(n - 1) * format_.channels, format_.channels, lastPlayed_);
        playedAny_ = true;
      }
      Consume(size_t(n));
      produced += n;
      continue;
    }
    SetRatio(false);
    out_.resize(size_t(want) * format_.channels);
    size_t idone = 0, odone = 0;
    soxr_process(resampler_, src, avail, &idone, out_.data(), size_t(want), &odone);
    Consume(idone);
    Add(mix + 2 * produced, out_.data(), int(odone));
    produced += int(odone);
  }
  return produced;
}

long MixSource::FramesAhead() const {
  // What is held counts the block being read in place until it is consumed.
  double frames = ring_->BufferedSeconds() * deviceRate_;
  if (trim_ || TrimWanted()) {
    // The curve reads two frames past each one it makes, and a faster pace
    // takes more than a frame in for each frame out.
    const double ratio = std::clamp(ring_->Rate(), 1 - MaxRateTrim, 1 + MaxRateTrim);
    frames = (frames - 2) / ratio;
  }
  return std::max(0L, long(frames));
}
