#include "downscale_rows.h"
#include "simd_avx2.h"

namespace rc_codec::detail {

using namespace avx2;

RC_AVX2 void half_row_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                           std::size_t out_width) {
  std::size_t j = 0;  // output pixels; 16 source pixels give 8
  for (; out_width - j > 8; j += 8) {
    const std::uint8_t* t = top + 8 * j;
    const std::uint8_t* b = bottom + 8 * j;
    // Blocks (0 1 | 2 3) and (4 5 | 6 7); the pack interleaves the halves, the permute restores the order.
    const __m256i packed = _mm256_packus_epi16(block_means(load(t), load(b)), block_means(load(t + 32), load(b + 32)));
    store(out + 4 * j, _mm256_permute4x64_epi64(packed, 0xD8));
  }
  half_row_sse2(top + 8 * j, bottom + 8 * j, out + 4 * j, out_width - j);
}

}  // namespace rc_codec::detail
