#include <tmmintrin.h>

#include "downscale_rows.h"

// SSSE3 kernels of the three-quarter downscale: byte shuffles put the two pixels of each mix side
// by side and one unsigned-by-signed multiply-add weighs the pair.
#define RC_SSSE3 __attribute__((target("ssse3")))

namespace rc_codec::detail {

namespace {

RC_SSSE3 inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
RC_SSSE3 inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// (weighted pair sum + 2) >> 2 of byte pairs, as 16-bit lanes.
RC_SSSE3 inline __m128i mix_pairs(__m128i pairs, __m128i weights) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs, weights), _mm_set1_epi16(2)), 2);
}

RC_SSSE3 inline __m128i weights(char first, char second, char third, char fourth) {
  return _mm_setr_epi8(first, second, first, second, first, second, first, second, third, fourth, third, fourth, third,
                       fourth, third, fourth);
}

}  // namespace

RC_SSSE3 void three_quarter_row_ssse3(const std::uint8_t* src, std::uint8_t* out, std::size_t width) {
  // In a group a b c d (16 bytes), the pairs of output pixels 0 and 1, of 1 and 2, and (across
  // two groups shifted together) of pixel 2 and the next group's pixel 0.
  const __m128i pairs_01 = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11);
  const __m128i pairs_12 = _mm_setr_epi8(4, 8, 5, 9, 6, 10, 7, 11, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i pairs_20 = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i w_01 = weights(3, 1, 2, 2);
  const __m128i w_12 = weights(2, 2, 1, 3);
  const __m128i w_20 = weights(1, 3, 3, 1);
  std::size_t x = 0;  // source pixels; 16 give 12
  for (; width - x > 16; x += 16) {
    const std::uint8_t* p = src + 4 * x;
    std::uint8_t* o = out + 3 * x;
    const __m128i s0 = load(p), s1 = load(p + 16), s2 = load(p + 32), s3 = load(p + 48);
    store(o, _mm_packus_epi16(mix_pairs(_mm_shuffle_epi8(s0, pairs_01), w_01),
                              mix_pairs(_mm_shuffle_epi8(_mm_alignr_epi8(s1, s0, 8), pairs_20), w_20)));
    store(o + 16, _mm_packus_epi16(mix_pairs(_mm_shuffle_epi8(s1, pairs_12), w_12),
                                   mix_pairs(_mm_shuffle_epi8(s2, pairs_01), w_01)));
    store(o + 32, _mm_packus_epi16(mix_pairs(_mm_shuffle_epi8(_mm_alignr_epi8(s3, s2, 8), pairs_20), w_20),
                                   mix_pairs(_mm_shuffle_epi8(s3, pairs_12), w_12)));
  }
  three_quarter_row_scalar(src + 4 * x, out + 3 * x, width - x);
}

RC_SSSE3 void three_quarter_columns_ssse3(FourRows in, ThreeRows out, std::size_t bytes) {
  const __m128i w_31 = _mm_set1_epi16(0x0103);  // bytes 3, 1
  std::size_t i = 0;
  for (; bytes - i > 64; i += 16) {
    const __m128i r0 = load(in.r0 + i), r1 = load(in.r1 + i), r2 = load(in.r2 + i), r3 = load(in.r3 + i);
    store(out.o0 + i,
          _mm_packus_epi16(mix_pairs(_mm_unpacklo_epi8(r0, r1), w_31), mix_pairs(_mm_unpackhi_epi8(r0, r1), w_31)));
    // (2a + 2b + 2) >> 2 is exactly the rounded byte average.
    store(out.o1 + i, _mm_avg_epu8(r1, r2));
    store(out.o2 + i,
          _mm_packus_epi16(mix_pairs(_mm_unpacklo_epi8(r3, r2), w_31), mix_pairs(_mm_unpackhi_epi8(r3, r2), w_31)));
  }
  three_quarter_columns_scalar({in.r0 + i, in.r1 + i, in.r2 + i, in.r3 + i}, {out.o0 + i, out.o1 + i, out.o2 + i},
                               bytes - i);
}

}  // namespace rc_codec::detail
