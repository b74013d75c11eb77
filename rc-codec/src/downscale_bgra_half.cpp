/*
 * Halves a BGRA image in both directions by giving each pair of source rows to one row kernel,
 * chosen once per call for the pixel path.
 */
#include "downscale_rows.h"
#include "pixel_path.h"
#include "rc-codec/pixel_conversions.h"

namespace rc_codec {
namespace detail {

PixelBuffer downscale_bgra_half_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width,
                                   std::size_t height, std::size_t stride) {
  check_bgra_rows(bgra, width, height, stride);
  // Rounding down keeps top + stride inside the image: height 5 gives oh = 2, so the last pair is
  // rows 2 and 3.
  const std::size_t ow = width / 2, oh = height / 2;
  PixelBuffer out(4 * ow * oh);
  auto row = half_row_scalar;
#if defined(__x86_64__) || defined(__i386__)
  // The tests go from narrow to wide, so the last one that holds decides the kernel.
  if (path >= PixelPath::sse2) row = half_row_sse2;
  if (path >= PixelPath::avx2) row = half_row_avx2;
  if (path >= PixelPath::avx512) row = half_row_avx512;
#endif
  for (std::size_t i = 0; i < oh; ++i) {
    const std::uint8_t* top = bgra.data() + 2 * i * stride;
    row(top, top + stride, out.data() + 4 * ow * i, ow);
  }
  return out;
}

}  // namespace detail

PixelBuffer downscale_bgra_half(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                                std::size_t stride) {
  return detail::downscale_bgra_half_on(detail::best_pixel_path(), bgra, width, height, stride);
}

}  // namespace rc_codec
