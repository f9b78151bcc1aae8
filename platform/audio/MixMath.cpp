#include "platform/audio/MixMath.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

// GCC's -O2 vectoriser leaves loops of unknown length scalar, so where the
// processor has SSE2 (always on x86-64) or NEON (always on arm64) these go
// four or eight samples at a time by hand; the plain loops do the rest and
// every other processor. Both vector paths give the plain loops' samples.

void AddStereo(float* mix, const float* src, size_t frames) {
  const size_t samples = 2 * frames;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= samples; i += 4)
    _mm_storeu_ps(mix + i, _mm_add_ps(_mm_loadu_ps(mix + i), _mm_loadu_ps(src + i)));
#elif defined(__ARM_NEON)
  for (; i + 4 <= samples; i += 4)
    vst1q_f32(mix + i, vaddq_f32(vld1q_f32(mix + i), vld1q_f32(src + i)));
#endif
  for (; i < samples; ++i) mix[i] += src[i];
}

void AddMono(float* mix, const float* src, size_t frames) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= frames; i += 4) {
    const __m128 m = _mm_loadu_ps(src + i);
    float* at = mix + 2 * i;
    _mm_storeu_ps(at, _mm_add_ps(_mm_loadu_ps(at), _mm_unpacklo_ps(m, m)));
    _mm_storeu_ps(at + 4, _mm_add_ps(_mm_loadu_ps(at + 4), _mm_unpackhi_ps(m, m)));
  }
#elif defined(__ARM_NEON)
  for (; i + 4 <= frames; i += 4) {
    const float32x4_t m = vld1q_f32(src + i);
    const float32x4x2_t pairs = vzipq_f32(m, m);
    float* at = mix + 2 * i;
    vst1q_f32(at, vaddq_f32(vld1q_f32(at), pairs.val[0]));
    vst1q_f32(at + 4, vaddq_f32(vld1q_f32(at + 4), pairs.val[1]));
  }
#endif
  for (; i < frames; ++i) {
    mix[2 * i] += src[i];
    mix[2 * i + 1] += src[i];
  }
}

// Scaling before clipping gives the same samples as clipping first.
void ClipToS16(const float* in, int16_t* out, size_t samples) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32767.0f);
  const __m128 hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32767.0f);
  for (; i + 8 <= samples; i += 8) {
    const __m128 a = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), hi), lo);
    const __m128 b = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale), hi), lo);
    // In range after the clip, so the saturating pack only narrows.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
  }
#elif defined(__ARM_NEON)
  const float32x4_t scale = vdupq_n_f32(32767.0f);
  const float32x4_t hi = vdupq_n_f32(32767.0f), lo = vdupq_n_f32(-32767.0f);
  for (; i + 8 <= samples; i += 8) {
    const float32x4_t a = vmaxq_f32(vminq_f32(vmulq_f32(vld1q_f32(in + i), scale), hi), lo);
    const float32x4_t b = vmaxq_f32(vminq_f32(vmulq_f32(vld1q_f32(in + i + 4), scale), hi), lo);
    // vcvtq truncates toward zero like the plain cast; in range, so the narrowing only narrows.
    vst1q_s16(out + i, vcombine_s16(vqmovn_s32(vcvtq_s32_f32(a)), vqmovn_s32(vcvtq_s32_f32(b))));
  }
#endif
  for (; i < samples; ++i) {
    float v = in[i] * 32767.0f;
    v = v < -32767.0f ? -32767.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    out[i] = int16_t(int32_t(v));
  }
}
