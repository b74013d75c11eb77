/*
 * Converts BGRA rows 16 pixels a step and gives the remainder to the scalar functions. Pixels are
 * weighed in 32-bit lanes and narrowed to bytes by two packs, which keep their order. Chroma first
 * averages each 2 x 2 block back to bytes, so the same weighing serves both.
 */
#include <emmintrin.h>

#include "i420_rows.h"
#include "simd_sse2.h"

namespace rc_codec::detail {

using namespace sse2;

namespace {

// Y of 4 pixels as 32-bit lanes.
inline __m128i luma4(__m128i px) {
  // Alpha gets weight 0. The sum is never negative and peaks at 255 * 32769 + 16384, so a logical
  // shift is enough.
  const __m128i s = weigh_bgr(px, factor_pair(3736, 9798), factor_pair(19235, 0));
  return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(16384)), 15);
}

// U and V (before the +128) of 4 averaged blocks given as BGRA bytes, as 32-bit lanes.
inline void chroma4(__m128i blocks, __m128i& u, __m128i& v) {
  const __m128i round = _mm_set1_epi32(16384);
  // These sums can be negative, so the shift must be arithmetic to floor as the scalar formulas
  // do. Pure blue gives U = (16384 * 255 + 16384) >> 15 = 128.
  u = _mm_srai_epi32(_mm_add_epi32(weigh_bgr(blocks, factor_pair(16384, -5539), factor_pair(-10846, 0)), round), 15);
  v = _mm_srai_epi32(_mm_add_epi32(weigh_bgr(blocks, factor_pair(-2654, 16384), factor_pair(-13731, 0)), round), 15);
}

}  // namespace

void luma_row_sse2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  std::size_t x = 0;
  // x never passes width, so the unsigned difference cannot wrap. Width 40 takes steps at 0 and 16
  // and leaves 8 pixels.
  for (; width - x > 16; x += 16) {
    const std::uint8_t* p = bgra + 4 * x;
    const __m128i y01 = _mm_packs_epi32(luma4(load(p)), luma4(load(p + 16)));
    const __m128i y23 = _mm_packs_epi32(luma4(load(p + 32)), luma4(load(p + 48)));
    store(y + x, _mm_packus_epi16(y01, y23));
  }
  luma_row_scalar(bgra + 4 * x, y + x, width - x);
}

void chroma_row_pair_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                          std::size_t width) {
  const __m128i bias = _mm_set1_epi16(128);
  std::size_t x = 0;
  // x stays a multiple of 16, so x / 2 is exact and the tail starts on a block boundary.
  for (; width - x > 16; x += 16) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    // Eight blocks' averaged channels, packed back to BGRA bytes (each mean is at most 255).
    const __m128i b03 = _mm_packus_epi16(quarter_rounded(block_sums(load(t), load(b))),
                                         quarter_rounded(block_sums(load(t + 16), load(b + 16))));
    const __m128i b47 = _mm_packus_epi16(quarter_rounded(block_sums(load(t + 32), load(b + 32))),
                                         quarter_rounded(block_sums(load(t + 48), load(b + 48))));
    __m128i u03, v03, u47, v47;
    chroma4(b03, u03, v03);
    chroma4(b47, u47, v47);
    // -128..128 plus 128, then the unsigned pack clamps 256 to 255.
    const __m128i uu = _mm_add_epi16(_mm_packs_epi32(u03, u47), bias);
    const __m128i vv = _mm_add_epi16(_mm_packs_epi32(v03, v47), bias);
    const __m128i uv = _mm_packus_epi16(uu, vv);
    // The low 8 bytes are U and the high 8 are V; each store writes just the 8 blocks of this
    // step.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
  chroma_row_pair_scalar(top + 4 * x, bottom + 4 * x, u + x / 2, v + x / 2, width - x);
}

}  // namespace rc_codec::detail
