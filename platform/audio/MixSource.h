#pragma once
// One source as a device thread sees it: takes the source's audio from its
// ring, resamples it to the device rate (libsoxr; nothing to do when the rates
// agree), spreads mono to both channels and adds it into the device's mix.
//
// Threads: the device thread only (under the device's source lock). Nothing
// throws except std::bad_alloc.
#include <memory>
#include <vector>

#include "platform/audio/PcmRing.h"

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

 private:
  bool TakeInput(int wantOut);
  void DrainToTail();  // the resampler's last output, once its input has ended
  void DropResampler();
  void SetRatio(bool atOnce);  // from the ring's rate, for a stream that follows its lead
  void Add(float* mix, const float* src, int frames) const;

  std::shared_ptr<PcmRing> ring_;
  const int deviceRate_;
  PcmFormat format_{};
  soxr* resampler_ = nullptr;
  std::vector<float> in_;
  size_t inPos_ = 0, inFrames_ = 0;
  std::vector<float> out_;
  std::vector<float> tail_;  // stereo, played before anything newer
  size_t tailPos_ = 0;       // frames of tail_ already played
  bool done_ = false;
  double rateSet_ = 0;  // the variable-rate resampler's ratio, as last set
};
