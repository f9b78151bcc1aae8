#pragma once
// One source as a device thread sees it: takes the source's audio from its
// ring, resamples it to the device rate (libsoxr; nothing to do when the rates
// agree), spreads mono to both channels and adds it into the device's mix.
// A stream that follows its lead at the device rate plays unresampled until
// its ring asks for a rate other than 1; a cubic interpolator then trims its
// pace, going on from the last frame played, for the rest of the stream. A
// trim of a few tenths of a percent needs no band-limited resampler, whose
// cost would be several times what decoding the stream does.
//
// Threads: the device thread only (under the device's source lock). Nothing
// throws except std::bad_alloc.
#include <memory>
#include <vector>

#include "platform/audio/PcmRing.h"
#include "platform/audio/RateInterpolator.h"

struct soxr;

class MixSource {
 public:
  static constexpr double MaxRateTrim = 0.002;
  MixSource(std::shared_ptr<PcmRing> ring, int deviceRate);
  ~MixSource();
  MixSource(const MixSource&) = delete;
  MixSource& operator=(const MixSource&) = delete;

  // Adds up to `frames` stereo frames into `mix`; returns how many it added
  // (fewer when the ring runs dry; the rest of the period stays silent).
  int MixInto(float* mix, int frames);
  const std::shared_ptr<PcmRing>& Ring() const { return ring_; }
  // The frames a mix can take from this source now without its running dry
  // mid-way (where a trimmed source would patch up the rest and click).
  long FramesAhead() const;

 private:
  bool TakeInput();
  void Consume(size_t frames);  // of the input block, played or resampled
  void DrainToTail();           // the resampler's last output, once its input has ended
  // The trim's last frames into the tail; false when it owed none.
  bool DrainTrimToTail();
  void AddToTail(const float* src, size_t frames);
  void DropResampler();
  void SetRatio(bool atOnce);  // from the ring's rate, for a stream that follows its lead
  void
  CreateVariableRate();  // resampler_ at the rates' own ratio, for a stream that follows its lead
  // A lead-following stream played unresampled whose ring now asks for
  // another rate: the trim goes on from the frame last played.
  bool TrimWanted() const;
  void StartTrim();
  void Add(float* mix, const float* src, int frames) const;

  std::shared_ptr<PcmRing> ring_;
  const int deviceRate_;
  PcmFormat format_{};
  soxr* resampler_ = nullptr;
  std::unique_ptr<RateInterpolator> trim_;  // a lead-following stream at the device rate, trimmed
  // The part of the ring's oldest block not yet taken, read in place.
  const float* in_ = nullptr;
  size_t inFrames_ = 0;
  std::vector<float> out_;
  std::vector<float> tail_;  // stereo, played before anything newer
  size_t tailPos_ = 0;       // frames of tail_ already played
  bool done_ = false;
  double rateSet_ = 0;  // the variable-rate resampler's ratio, as last set
  // The last frame played unresampled (format_'s channels): the trim's run-up.
  float lastPlayed_[RateInterpolator::MaxChannels] = {};
  bool playedAny_ = false;
};
