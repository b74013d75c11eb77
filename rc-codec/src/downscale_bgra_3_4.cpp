/*
 * Shrinks a BGRA image to three quarters in both directions, one group of four source rows after
 * another. Each group passes through a row kernel into a scratch buffer and then through a column
 * kernel into the result; the scratch is overwritten by the next group.
 */
#include <stdexcept>

#include "downscale_rows.h"
#include "pixel_path.h"
#include "rc-codec/pixel_conversions.h"

namespace rc_codec {
namespace detail {

PixelBuffer downscale_bgra_3_4_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width,
                                  std::size_t height, std::size_t stride) {
  // With both sizes multiples of 4 the divisions below are exact and no partial group is left: 8 x
  // 4 gives 6 x 3.
  if (width % 4 != 0 || height % 4 != 0) throw std::invalid_argument("dims must be multiples of 4");
  check_bgra_rows(bgra, width, height, stride);
  const std::size_t ow = 3 * width / 4, oh = 3 * height / 4;
  const std::size_t out_row = 4 * ow;
  PixelBuffer out(out_row * oh);
  auto row = three_quarter_row_scalar;
  auto columns = three_quarter_columns_scalar;
#if defined(__x86_64__) || defined(__i386__)
  if (path >= PixelPath::ssse3) {
    row = three_quarter_row_ssse3;
    columns = three_quarter_columns_ssse3;
  }
#endif
  // Four source rows at a time: each is narrowed into a small buffer (rounded to 8 bits), then
  // the four narrowed rows become three output rows.
  PixelBuffer narrowed(4 * out_row);
  std::uint8_t* n = narrowed.data();
  for (std::size_t g = 0; g < height / 4; ++g) {
    const std::uint8_t* src = bgra.data() + 4 * g * stride;
    for (std::size_t r = 0; r < 4; ++r) row(src + r * stride, n + r * out_row, width);
    std::uint8_t* o = out.data() + 3 * g * out_row;
    // Runs only after all four rows are narrowed, as each output row mixes two of them. Group 1
    // turns source rows 4-7 into output rows 3-5.
    columns({n, n + out_row, n + 2 * out_row, n + 3 * out_row}, {o, o + out_row, o + 2 * out_row}, out_row);
  }
  return out;
}

}  // namespace detail

PixelBuffer downscale_bgra_3_4(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                               std::size_t stride) {
  return detail::downscale_bgra_3_4_on(detail::best_pixel_path(), bgra, width, height, stride);
}

}  // namespace rc_codec
