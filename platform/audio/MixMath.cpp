#include "platform/audio/MixMath.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// GCC's -O2 vectoriser leaves loops of unknown length scalar, so where the
// processor has SSE2 (always on x86-64) these go four or eight samples at a
// time by hand; the plain loops do the rest and every other processor.

void AddStereo(float* mix, const float* src, size_t frames) {
  const size_t samples = 2 * frames;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= samples; i += 4)
    _mm_storeu_ps(mix + i, _mm_add_ps(_mm_loadu_ps(mix + i), _mm_loadu_ps(src + i)));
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
#endif
  for (; i < samples; ++i) {
    float v = in[i] * 32767.0f;
    v = v < -32767.0f ? -32767.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    out[i] = int16_t(int32_t(v));
  }
}
