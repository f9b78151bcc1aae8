#pragma once
// What a live stream plays in place of audio lost on the network: the last
// pitch period heard, repeated so that it joins the waveform seamlessly, held
// briefly and then faded to silence by the end of the gap (the decoder starts
// afresh after it, from silence), so the gap costs neither a click nor the
// stream's timing.
//
// Threads: the stream's decoder thread only. Nothing throws except
// std::bad_alloc.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/PcmRing.h"

class LossConcealment {
 public:
  // Keeps the end of what was decoded last.
  void Remember(const PcmFormat& format, const float* data, size_t frames);
  // `frames` frames (interleaved, in Format()) continuing the remembered audio;
  // silence when nothing is remembered.
  std::vector<float> Make(size_t frames);
  PcmFormat Format() const { return format_; }
  // Softens the start of the audio that follows a concealment.
  void FadeInAfterGap(float* data, size_t frames);

 private:
  size_t FindPeriod() const;
  PcmFormat format_{};
  std::vector<float> history_;    // interleaved, the last HistorySeconds
  size_t fadeInDone_ = SIZE_MAX;  // frames of fade-in already applied; SIZE_MAX when none is due
};
