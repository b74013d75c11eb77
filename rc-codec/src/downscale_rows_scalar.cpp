/*
 * Per-pixel forms of the downscale kernels, which also finish the row ends that the vectorised
 * kernels leave over.
 */
#include "downscale_rows.h"
#include "pixel_formulas.h"

namespace rc_codec::detail {

void half_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width) {
  for (std::size_t j = 0; j < 4 * out_width; ++j) {
    // For j = 6, s = 2 * 4 + 2 = 10: channel 2 of source pixel 2, with its right neighbour at s +
    // 4.
    const std::size_t s = 2 * (j - j % 4) + j % 4;  // channel j % 4 of source pixel 2 * (j / 4)
    out[j] = mix_4(top[s], top[s + 4], bottom[s], bottom[s + 4]);
  }
}

void three_quarter_row_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t width) {
  for (std::size_t g = 0; g < width / 4; ++g) {
    const std::uint8_t* p = src + 16 * g;
    std::uint8_t* o = out + 12 * g;
    for (int c = 0; c < 4; ++c) {
      o[c] = mix_3_1(p[c], p[4 + c]);
      o[4 + c] = mix_2_2(p[4 + c], p[8 + c]);
      // The heavier pixel goes first, so d precedes c. Values 10, 20, 30, 40 become 13, 25, 38.
      o[8 + c] = mix_3_1(p[12 + c], p[8 + c]);
    }
  }
}

void three_quarter_columns_scalar(FourRows in, ThreeRows out, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out.o0[i] = mix_3_1(in.r0[i], in.r1[i]);
    out.o1[i] = mix_2_2(in.r1[i], in.r2[i]);
    out.o2[i] = mix_3_1(in.r3[i], in.r2[i]);
  }
}

}  // namespace rc_codec::detail
