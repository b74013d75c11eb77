#include "downscale_rows.h"
#include "simd_avx512.h"

namespace rc_codec::detail {

using namespace avx512;

RC_AVX512 void half_row_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                               std::size_t out_width) {
  // After the pack, 64-bit unit 2k holds output pixels 2k, 2k + 1 and unit 2k + 1 pixels 8 + 2k, 9 + 2k.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  std::size_t j = 0;  // output pixels; 32 source pixels give 16
  for (; out_width - j > 16; j += 16) {
    const std::uint8_t* t = top + 8 * j;
    const std::uint8_t* b = bottom + 8 * j;
    const __m512i packed = _mm512_packus_epi16(block_means(load(t), load(b)), block_means(load(t + 64), load(b + 64)));
    store(out + 4 * j, _mm512_permutexvar_epi64(order, packed));
  }
  half_row_avx2(top + 8 * j, bottom + 8 * j, out + 4 * j, out_width - j);
}

}  // namespace rc_codec::detail
