#include "i420_rows.h"
#include "simd_avx2.h"

// AVX2 kernels: 32 pixels a step; what is left goes to the SSE2 kernels (16 at a time, then per pixel).

namespace rc_codec::detail {

using namespace avx2;

namespace {

// cb*B + cg*G + cr*R of 8 BGRA pixels as 32-bit lanes (see the SSE2 kernels for the layout trick).
RC_AVX2 inline __m256i weigh_bgr(__m256i px, __m256i f_br, __m256i f_g0) {
  const __m256i br = _mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF));
  const __m256i ga = _mm256_srli_epi16(px, 8);
  return _mm256_add_epi32(_mm256_madd_epi16(br, f_br), _mm256_madd_epi16(ga, f_g0));
}

RC_AVX2 inline __m256i luma8(__m256i px) {
  const __m256i s = weigh_bgr(px, factor_pair(3736, 9798), factor_pair(19235, 0));
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(16384)), 15);
}

// U and V (before the +128) of 8 averaged blocks given as BGRA bytes, as 32-bit lanes. The
// rounding term rides in the alpha lane: it is set to 1 and weighed by 16384.
RC_AVX2 inline void chroma8(__m256i blocks, __m256i& u, __m256i& v) {
  const __m256i br = _mm256_and_si256(blocks, _mm256_set1_epi32(0x00FF00FF));
  const __m256i g1 = _mm256_blend_epi16(_mm256_srli_epi16(blocks, 8), _mm256_set1_epi32(0x00010000), 0xAA);
  u = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, factor_pair(16384, -5539)),
                                         _mm256_madd_epi16(g1, factor_pair(-10846, 16384))),
                        15);
  v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(br, factor_pair(-2654, 16384)),
                                         _mm256_madd_epi16(g1, factor_pair(-13731, 16384))),
                        15);
}

// Y of 32 pixels given as 4 vectors.
RC_AVX2 inline void luma_step(const __m256i p[4], std::uint8_t* y) {
  // The in-lane packs leave groups of 4 pixels in the order 0, 2, 4, 6, 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i a = _mm256_packs_epi32(luma8(p[0]), luma8(p[1]));
  const __m256i b = _mm256_packs_epi32(luma8(p[2]), luma8(p[3]));
  store(y, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
}

// U and V of the 16 blocks under 32 pixels of two rows, given as 4 vectors each.
RC_AVX2 inline void chroma_step(const __m256i t[4], const __m256i b[4], std::uint8_t* u, std::uint8_t* v) {
  const __m256i bias = _mm256_set1_epi16(128);
  // Blocks as BGRA bytes: halves (0 1 4 5 | 2 3 6 7) and (8 9 12 13 | 10 11 14 15).
  const __m256i first = _mm256_packus_epi16(block_means(t[0], b[0]), block_means(t[1], b[1]));
  const __m256i second = _mm256_packus_epi16(block_means(t[2], b[2]), block_means(t[3], b[3]));
  __m256i u0, v0, u1, v1;
  chroma8(first, u0, v0);
  chroma8(second, u1, v1);
  // 16-bit values, halves (0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15); +128, clamped by the pack.
  const __m256i uu = _mm256_add_epi16(_mm256_packs_epi32(u0, u1), bias);
  const __m256i vv = _mm256_add_epi16(_mm256_packs_epi32(v0, v1), bias);
  const __m256i uv = _mm256_packus_epi16(uu, vv);
  // Each 16-bit unit holds two neighbouring blocks; interleaving the halves restores the order.
  const __m128i lo = _mm256_castsi256_si128(uv);
  const __m128i hi = _mm256_extracti128_si256(uv, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(lo, hi));
}

// Asks for the 128 bytes that a row's step eight steps ahead will load (see the AVX-512 kernels).
RC_AVX2 inline void prefetch_ahead(const std::uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(p + 1024), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p + 1088), _MM_HINT_T0);
}

}  // namespace

RC_AVX2 void luma_row_avx2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 32; x += 32) {
    const std::uint8_t* p = bgra + 4 * x;
    const __m256i pv[4] = {load(p), load(p + 32), load(p + 64), load(p + 96)};
    luma_step(pv, y + x);
  }
  luma_row_sse2(bgra + 4 * x, y + x, width - x);
}

RC_AVX2 void chroma_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                                  std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 32; x += 32) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    const __m256i tv[4] = {load(t), load(t + 32), load(t + 64), load(t + 96)};
    const __m256i bv[4] = {load(b), load(b + 32), load(b + 64), load(b + 96)};
    chroma_step(tv, bv, u + x / 2, v + x / 2);
  }
  chroma_row_pair_sse2(top + 4 * x, bottom + 4 * x, u + x / 2, v + x / 2, width - x);
}

RC_AVX2 void i420_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 32; x += 32) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    prefetch_ahead(t);
    prefetch_ahead(b);
    const __m256i tv[4] = {load(t), load(t + 32), load(t + 64), load(t + 96)};
    const __m256i bv[4] = {load(b), load(b + 32), load(b + 64), load(b + 96)};
    luma_step(tv, y_top + x);
    luma_step(bv, y_bottom + x);
    chroma_step(tv, bv, u + x / 2, v + x / 2);
  }
  luma_row_sse2(top + 4 * x, y_top + x, width - x);
  luma_row_sse2(bottom + 4 * x, y_bottom + x, width - x);
  chroma_row_pair_sse2(top + 4 * x, bottom + 4 * x, u + x / 2, v + x / 2, width - x);
}

}  // namespace rc_codec::detail
