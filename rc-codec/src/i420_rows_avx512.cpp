#include "i420_rows.h"
#include "simd_avx512.h"

// AVX-512 kernels: 64 pixels a step; what is left goes to the AVX2 kernels.

namespace rc_codec::detail {

using namespace avx512;

namespace {

// Y of 16 pixels as 32-bit lanes (the layout trick of the SSE2 kernels, four times as wide).
RC_AVX512 inline __m512i luma16(__m512i px) {
  const __m512i br = _mm512_and_si512(px, _mm512_set1_epi32(0x00FF00FF));
  const __m512i ga = _mm512_srli_epi16(px, 8);
  const __m512i s = _mm512_add_epi32(_mm512_madd_epi16(br, factor_pair(3736, 9798)),
                                     _mm512_madd_epi16(ga, factor_pair(19235, 0)));
  return _mm512_srli_epi32(_mm512_add_epi32(s, _mm512_set1_epi32(16384)), 15);
}

// U and V (before the +128) of 16 averaged blocks given as BGRA bytes, as 32-bit lanes; the
// rounding term rides in the alpha lane, set to 1 and weighed by 16384.
RC_AVX512 inline void chroma16(__m512i blocks, __m512i& u, __m512i& v) {
  const __m512i br = _mm512_and_si512(blocks, _mm512_set1_epi32(0x00FF00FF));
  const __m512i g1 = _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_srli_epi16(blocks, 8), _mm512_set1_epi32(0x00010000));
  u = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(br, factor_pair(16384, -5539)),
                                         _mm512_madd_epi16(g1, factor_pair(-10846, 16384))), 15);
  v = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(br, factor_pair(-2654, 16384)),
                                         _mm512_madd_epi16(g1, factor_pair(-13731, 16384))), 15);
}

}  // namespace

namespace {

// After the packs, 16-bit unit 8k + s holds the U pair of blocks 4s + k (s < 4) or the V pair
// 4(s - 4) + k; this order gathers the 16 U pairs, then the 16 V pairs.
// (_mm512_set_epi16 takes the last unit first.)
RC_AVX512 inline __m512i uv_order() {
  return _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,  //
                          27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
}

// U and V of the 32 blocks under 64 pixels of two rows, given as 4 vectors each.
RC_AVX512 inline void chroma_step(const __m512i t[4], const __m512i b[4], std::uint8_t* u, std::uint8_t* v) {
  const __m512i bias = _mm512_set1_epi16(128);
  const __m512i first = _mm512_packus_epi16(block_means(t[0], b[0]), block_means(t[1], b[1]));
  const __m512i second = _mm512_packus_epi16(block_means(t[2], b[2]), block_means(t[3], b[3]));
  __m512i u0, v0, u1, v1;
  chroma16(first, u0, v0);
  chroma16(second, u1, v1);
  const __m512i uu = _mm512_add_epi16(_mm512_packs_epi32(u0, u1), bias);
  const __m512i vv = _mm512_add_epi16(_mm512_packs_epi32(v0, v1), bias);
  const __m512i uv = _mm512_permutexvar_epi16(uv_order(), _mm512_packus_epi16(uu, vv));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm512_castsi512_si256(uv));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm512_extracti64x4_epi64(uv, 1));
}

// Y of 64 pixels given as 4 vectors.
RC_AVX512 inline void luma_step(const __m512i p[4], std::uint8_t* y) {
  // After the in-lane packs, 128-bit lane k holds the groups of 4 pixels k, 4 + k, 8 + k, 12 + k.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i a = _mm512_packs_epi32(luma16(p[0]), luma16(p[1]));
  const __m512i b = _mm512_packs_epi32(luma16(p[2]), luma16(p[3]));
  store(y, _mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, b)));
}

// Asks for the 256 bytes that a row's step four steps ahead will load: the hardware prefetcher
// alone leaves the loop waiting on memory when the screen image is not in the cache.
RC_AVX512 inline void prefetch_ahead(const std::uint8_t* p) {
  for (int line = 0; line < 4; ++line) _mm_prefetch(reinterpret_cast<const char*>(p + 1024 + 64 * line), _MM_HINT_T0);
}

}  // namespace

RC_AVX512 void luma_row_avx512(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 64; x += 64) {
    const std::uint8_t* p = bgra + 4 * x;
    const __m512i pv[4] = {load(p), load(p + 64), load(p + 128), load(p + 192)};
    luma_step(pv, y + x);
  }
  luma_row_avx2(bgra + 4 * x, y + x, width - x);
}

RC_AVX512 void chroma_row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u,
                                      std::uint8_t* v, std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 64; x += 64) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    const __m512i tv[4] = {load(t), load(t + 64), load(t + 128), load(t + 192)};
    const __m512i bv[4] = {load(b), load(b + 64), load(b + 128), load(b + 192)};
    chroma_step(tv, bv, u + x / 2, v + x / 2);
  }
  chroma_row_pair_avx2(top + 4 * x, bottom + 4 * x, u + x / 2, v + x / 2, width - x);
}

RC_AVX512 void i420_row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                    std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t width) {
  std::size_t x = 0;
  for (; width - x > 64; x += 64) {
    const std::uint8_t* t = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    prefetch_ahead(t);
    prefetch_ahead(b);
    const __m512i tv[4] = {load(t), load(t + 64), load(t + 128), load(t + 192)};
    const __m512i bv[4] = {load(b), load(b + 64), load(b + 128), load(b + 192)};
    luma_step(tv, y_top + x);
    luma_step(bv, y_bottom + x);
    chroma_step(tv, bv, u + x / 2, v + x / 2);
  }
  luma_row_avx2(top + 4 * x, y_top + x, width - x);
  luma_row_avx2(bottom + 4 * x, y_bottom + x, width - x);
  chroma_row_pair_avx2(top + 4 * x, bottom + 4 * x, u + x / 2, v + x / 2, width - x);
}

}  // namespace rc_codec::detail
