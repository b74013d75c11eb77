#pragma once

// Shared AVX2 building blocks of the pixel kernels. Every function carries the avx2 target, so
// the rest of the program builds for the baseline instruction set; callers check the processor.

#include <immintrin.h>

#include <cstdint>

#define RC_AVX2 __attribute__((target("avx2")))

namespace rc_codec::detail::avx2 {

RC_AVX2 inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
RC_AVX2 inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Two 16-bit factors in each 32-bit lane: `lo` for the low half, `hi` for the high half.
RC_AVX2 inline __m256i factor_pair(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16) |
                                            static_cast<std::uint16_t>(lo)));
}

// Rounded channel means of 2 x 2 blocks: 8 pixels of two rows give blocks (0, 1 | 2, 3) as
// 16-bit lanes (B, G, R, A), each 128-bit half holding two blocks. A byte shuffle puts each
// channel of two neighbouring pixels side by side, and a multiply-add by ones sums the pair.
RC_AVX2 inline __m256i block_means(__m256i top, __m256i bottom) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                                        _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
}

}  // namespace rc_codec::detail::avx2
