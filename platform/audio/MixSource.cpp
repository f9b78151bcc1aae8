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
  tail_.erase(tail_.begin(), tail_.begin() + ptrdiff_t(tailPos_ * 2));
  tailPos_ = 0;
  out_.resize(size_t(1024) * format_.channels);
  for (int guard = 0; guard < 256; ++guard) {
    size_t odone = 0;
    soxr_process(resampler_, nullptr, 0, nullptr, out_.data(), 1024, &odone);
    if (odone == 0) break;
    const size_t at = tail_.size();
    tail_.resize(at + odone * 2, 0.0f);
    Add(tail_.data() + at, out_.data(), int(odone));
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
  if (err) resampler_ = nullptr;
  trimFailed_ = resampler_ == nullptr;
}

bool MixSource::TrimWanted() const {
  return !resampler_ && !trimFailed_ && format_.rate > 0 && ring_->FollowsLead() &&
         ring_->Rate() != 1.0;
}

void MixSource::StartTrim() {
  CreateVariableRate();
  if (!resampler_) return;
  // At exactly the rates' ratio the resampler's output frame n is its input
  // frame n: primed with what was played, it goes on from the next frame
  // where the unresampled audio stopped, and only then glides to the rate.
  soxr_set_io_ratio(resampler_, double(format_.rate) / deviceRate_, 0);
  rateSet_ = 1.0;
  const size_t frames = played_.size() / size_t(format_.channels);
  out_.resize(frames * size_t(format_.channels));
  size_t taken = 0, made = 0;
  for (int guard = 0; taken < frames && guard < 16; ++guard) {
    size_t idone = 0, odone = 0;
    soxr_process(resampler_, played_.data() + taken * size_t(format_.channels), frames - taken,
                 &idone, out_.data(), frames, &odone);
    taken += idone;
    made += odone;
  }
  owed_ = taken > made ? taken - made : 0;
  played_.clear();
  direct_.clear();
  directPos_ = 0;
  fadeLeft_ = FadeFrames;
}

void MixSource::FadeIn(float* made, size_t frames) {
  const size_t channels = size_t(format_.channels);
  for (size_t i = 0; i < frames && fadeLeft_ > 0; ++i) {
    if ((directPos_ + 1) * channels > direct_.size()) {
      fadeLeft_ = 0;  // never so: the resampler gives no frame before it took one
      break;
    }
    const float w = 1.0f - float(fadeLeft_) / float(FadeFrames);
    for (size_t c = 0; c < channels; ++c) {
      float& x = made[i * channels + c];
      x = (1 - w) * direct_[directPos_ * channels + c] + w * x;
    }
    ++directPos_;
    --fadeLeft_;
  }
  if (fadeLeft_ == 0) {
    direct_.clear();
    directPos_ = 0;
  }
}

void MixSource::RememberPlayed(const float* src, size_t frames) {
  const size_t channels = size_t(format_.channels);
  const size_t take = std::min(frames, PrimingFrames);
  const float* from = src + (frames - take) * channels;
  played_.insert(played_.end(), from, from + take * channels);
  const size_t keep = PrimingFrames * channels;
  if (played_.size() > keep) played_.erase(played_.begin(), played_.end() - ptrdiff_t(keep));
}

// Refills the staging buffer from the ring; false when the ring has nothing.
bool MixSource::TakeInput(int wantOut) {
  PcmFormat next;
  if (!ring_->PeekFormat(next)) return false;
  if (!(next == format_)) {
    DrainToTail();  // the old format's last samples come first
    format_ = next;
    played_.clear();
    owed_ = 0;
    fadeLeft_ = 0;
    direct_.clear();
    directPos_ = 0;
    trimFailed_ = false;
    if (ring_->FollowsLead() && (format_.rate != deviceRate_ || ring_->Rate() != 1.0)) {
      // Variable rate: the stream's pace follows its lead.
      CreateVariableRate();
      rateSet_ = 0;
      SetRatio(true);
    } else if (ring_->FollowsLead()) {
      // At the device rate and untrimmed: nothing to do until a trim is asked for.
    } else if (format_.rate != deviceRate_) {
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
      soxr_error_t err = nullptr;
      resampler_ = soxr_create(format_.rate, deviceRate_, unsigned(format_.channels), &err, &io, &q,
                               nullptr);
      if (err) resampler_ = nullptr;  // played unresampled rather than not at all
    }
  }
  // A variable-rate resampler takes its input in blocks: offer it enough.
  const size_t want = size_t(int64_t(wantOut) * format_.rate / deviceRate_) + 32;
  in_.resize(want * format_.channels);
  PcmFormat got = format_;
  inFrames_ = ring_->Pop(in_.data(), want, got);
  inPos_ = 0;
  return inFrames_ > 0;
}

int MixSource::MixInto(float* mix, int frames) {
  int produced = 0;
  for (int guard = 0; produced < frames && !done_ && guard < 64; ++guard) {
    const int want = frames - produced;
    const size_t tailLeft = tail_.size() / 2 - tailPos_;
    if (tailLeft > 0) {
      const int n = int(std::min<size_t>(size_t(want), tailLeft));
      AddStereo(mix + 2 * produced, tail_.data() + 2 * tailPos_, size_t(n));
      tailPos_ += size_t(n);
      produced += n;
      continue;
    }
    if (inPos_ == inFrames_ && !TakeInput(want)) {
      if (resampler_) {
        // The resampler holds back up to ~90 ms until it has a block's worth
        // of input; a live source that pauses must not leave the end of what
        // it said in there until it speaks again. Flush it; the next input
        // starts a fresh one.
        DrainToTail();
        format_ = PcmFormat{};
        continue;
      }
      if (!ring_->Ended()) break;  // stalled: the rest of the period is silence
      done_ = true;
      ring_->MarkPlayedOut();
      break;
    }
    if (inPos_ == inFrames_) continue;
    if (TrimWanted()) StartTrim();
    const float* src = in_.data() + inPos_ * format_.channels;
    if (!resampler_) {
      const int n = int(std::min<size_t>(size_t(want), inFrames_ - inPos_));
      Add(mix + 2 * produced, src, n);
      if (ring_->FollowsLead()) RememberPlayed(src, size_t(n));
      inPos_ += size_t(n);
      produced += n;
      continue;
    }
    SetRatio(false);
    out_.resize(size_t(want) * format_.channels);
    size_t idone = 0, odone = 0;
    soxr_process(resampler_, src, inFrames_ - inPos_, &idone, out_.data(), size_t(want), &odone);
    inPos_ += idone;
    if (fadeLeft_ > 0) direct_.insert(direct_.end(), src, src + idone * format_.channels);
    // What the priming made up for was played already.
    const size_t skip = std::min(owed_, odone);
    owed_ -= skip;
    if (fadeLeft_ > 0) FadeIn(out_.data() + skip * format_.channels, odone - skip);
    Add(mix + 2 * produced, out_.data() + skip * format_.channels, int(odone - skip));
    produced += int(odone - skip);
  }
  return produced;
}
