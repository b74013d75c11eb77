#pragma once

// Shared SSE2 building blocks of the pixel kernels.

#include <emmintrin.h>

#include <cstdint>

namespace rc_codec::detail::sse2 {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Two 16-bit factors in each 32-bit lane: `lo` for the low half, `hi` for the high half.
inline __m128i factor_pair(int lo, int hi) {
  return _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16) |
                                         static_cast<std::uint16_t>(lo)));
}

// For 4 BGRA pixels, cb*B + cg*G + cr*R of each as four 32-bit lanes. Viewed as 16-bit lanes a
// pixel is (G << 8 | B, A << 8 | R): masking keeps (B, R), a shift by 8 gives (G, A), and one
// multiply-add each sums a pair per pixel.
inline __m128i weigh_bgr(__m128i px, __m128i f_br, __m128i f_g0) {
  const __m128i br = _mm_and_si128(px, _mm_set1_epi32(0x00FF00FF));
  const __m128i ga = _mm_srli_epi16(px, 8);
  return _mm_add_epi32(_mm_madd_epi16(br, f_br), _mm_madd_epi16(ga, f_g0));
}

// The channel sums of 2 x 2 blocks: 4 pixels of a top row and the 4 below them give two blocks
// as 16-bit lanes (B, G, R, A, B, G, R, A).
inline __m128i block_sums(__m128i top, __m128i bottom) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, z), _mm_unpacklo_epi8(bottom, z));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, z), _mm_unpackhi_epi8(bottom, z));
  return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

// (sum + 2) >> 2 of 16-bit lanes.
inline __m128i quarter_rounded(__m128i sums) { return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2); }

}  // namespace rc_codec::detail::sse2
