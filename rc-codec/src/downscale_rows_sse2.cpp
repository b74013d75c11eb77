/*
 * Halves a row pair with SSE2, eight output pixels a step, and leaves the rest to the scalar
 * kernel.
 */
#include <emmintrin.h>

#include "downscale_rows.h"
#include "simd_sse2.h"

namespace rc_codec::detail {

using namespace sse2;

void half_row_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width) {
  std::size_t j = 0;  // output pixels; 16 source pixels give 8
  // Stepping only while more than 8 remain keeps the unsigned difference from wrapping and leaves
  // 1 to 8 pixels for the scalar call; a zero width does nothing.
  for (; out_width - j > 8; j += 8) {
    const std::uint8_t* t = top + 8 * j;
    const std::uint8_t* b = bottom + 8 * j;
    store(out + 4 * j, _mm_packus_epi16(quarter_rounded(block_sums(load(t), load(b))),
                                        quarter_rounded(block_sums(load(t + 16), load(b + 16)))));
    store(out + 4 * j + 16, _mm_packus_epi16(quarter_rounded(block_sums(load(t + 32), load(b + 32))),
                                             quarter_rounded(block_sums(load(t + 48), load(b + 48)))));
  }
  half_row_scalar(top + 8 * j, bottom + 8 * j, out + 4 * j, out_width - j);
}

}  // namespace rc_codec::detail
