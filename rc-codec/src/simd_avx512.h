#pragma once

// Shared AVX-512 (F + BW) building blocks of the pixel kernels. Every function carries the target
// attribute, so the rest of the program builds for the baseline instruction set; callers check
// the processor.

// GCC 12's AVX-512 intrinsics fill unused operands from a deliberately uninitialised variable
// (_mm512_undefined_*), which its own -Wuninitialized then reports at every use; the kernels
// that include this header silence that false alarm.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdint>

#define RC_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace rc_codec::detail::avx512 {

RC_AVX512 inline __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
RC_AVX512 inline void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Two 16-bit factors in each 32-bit lane: `lo` for the low half, `hi` for the high half.
RC_AVX512 inline __m512i factor_pair(int lo, int hi) {
  return _mm512_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16) |
                                            static_cast<std::uint16_t>(lo)));
}

// Rounded channel means of 2 x 2 blocks: 16 pixels of two rows give 8 blocks as 16-bit lanes
// (B, G, R, A); 128-bit lane k holds blocks 2k and 2k + 1 (see the AVX2 version).
RC_AVX512 inline __m512i block_means(__m512i top, __m512i bottom) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(top, pairs), ones),
                                        _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, pairs), ones));
  return _mm512_srli_epi16(_mm512_add_epi16(sums, _mm512_set1_epi16(2)), 2);
}

}  // namespace rc_codec::detail::avx512
