#pragma once
// The mixer's per-sample loops: adding a source into a stereo mix and turning
// the mix into S16. They run for every sample a device plays, so they use
// vector instructions where there are any; `mix`/`out` never overlap their
// inputs.
//
// Threads: plain functions on the caller's buffers. Never throw.
#include <cstddef>
#include <cstdint>

// mix[2i], mix[2i+1] += src[2i], src[2i+1] for `frames` stereo frames.
void AddStereo(float* mix, const float* src, size_t frames);
// mix[2i], mix[2i+1] += src[i]: mono spread to both channels.
void AddMono(float* mix, const float* src, size_t frames);
// out[i] = in[i] * 32767 clipped to [-32767, 32767], truncated toward zero.
void ClipToS16(const float* in, int16_t* out, size_t samples);
