#pragma once
// One source as a device thread sees it: takes the source's audio from its
// ring, resamples it to the device rate (libsoxr; nothing to do when the rates
// agree), spreads mono to both channels and adds it into the device's mix.
// A stream that follows its lead at the device rate plays unresampled until
// its ring asks for a rate other than 1: a variable-rate resampler costs
// several times what decoding the stream does. It then takes over seamlessly,
// primed with the last frames played, and stays for the rest of the stream.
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
  void
  CreateVariableRate();  // resampler_ at the rates' own ratio, for a stream that follows its lead
  // A lead-following stream played unresampled whose ring now asks for
  // another rate: the resampler continues from the frames last played.
  bool TrimWanted() const;
  void StartTrim();
  void RememberPlayed(const float* src, size_t frames);
  // The resampler's first frames after it took over, faded in over the
  // unresampled ones: its output lags its input by a fraction of a frame.
  void FadeIn(float* made, size_t frames);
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
  // The last frames played unresampled (format_'s channels), for a
  // resampler that takes over to start from.
  std::vector<float> played_;
  size_t owed_ = 0;            // output frames of the priming still to be dropped
  std::vector<float> direct_;  // input since the takeover, unresampled, while it fades
  size_t directPos_ = 0;       // frames of direct_ already faded with
  size_t fadeLeft_ = 0;        // frames of the fade still to come
  static constexpr size_t FadeFrames = 256;
  bool trimFailed_ = false;  // no resampler could be made for this format
  static constexpr size_t PrimingFrames = 512;
};
