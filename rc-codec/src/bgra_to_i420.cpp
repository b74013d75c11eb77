/*
 * Converts a BGRA image to packed I420 two rows at a time, because one chroma row covers two luma
 * rows. The public function picks the pixel path; the path-taking one checks the rows, sizes the
 * result, chooses a set of row kernels and gives them raw pointers into the three planes. Nothing
 * is kept between calls.
 */
#include "i420_rows.h"
#include "pixel_path.h"
#include "rc-codec/packed_i420.h"
#include "rc-codec/pixel_conversions.h"

namespace rc_codec {
namespace detail {

namespace {

using LumaRow = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using ChromaRowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::size_t);

using I420RowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                             std::uint8_t*, std::size_t);

struct I420Kernels {
  LumaRow luma;
  ChromaRowPair chroma;
  I420RowPair pair = nullptr;  // both jobs in one pass, where a level has it
};

// Tests run from the widest level down, since each >= also matches the levels above it. The SSE2
// and scalar sets leave pair null, which sends the caller to the separate luma and chroma kernels.
I420Kernels i420_kernels(PixelPath path) {
#if defined(__x86_64__) || defined(__i386__)
  if (path >= PixelPath::avx512vnni) {
    return {luma_row_avx512vnni, chroma_row_pair_avx2, i420_row_pair_avx512vnni};
  }
  if (path >= PixelPath::avx512) return {luma_row_avx512, chroma_row_pair_avx2, i420_row_pair_avx512};
  if (path >= PixelPath::avx2) return {luma_row_avx2, chroma_row_pair_avx2, i420_row_pair_avx2};
  if (path >= PixelPath::sse2) return {luma_row_sse2, chroma_row_pair_sse2};
#endif
  return {luma_row_scalar, chroma_row_pair_scalar};
}

}  // namespace

PixelBuffer bgra_to_i420_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                            std::size_t stride) {
  check_bgra_rows(bgra, width, height, stride);
  PixelBuffer out(packed_i420_size(width, height));
  if (width == 0 || height == 0) return out;
  const I420Kernels k = i420_kernels(path);
  // Rounded up so that an odd last column or row still gets a chroma sample: 5 x 3 pixels give 3 x
  // 2.
  const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + width * height;
  std::uint8_t* v = u + cw * ch;
  const std::uint8_t* src = bgra.data();

  // One pair of rows at a time, luma then chroma, so that the pair is read from memory once and
  // the chroma pass finds it in the cache.
  std::size_t row = 0;
  for (; row + 1 < height; row += 2) {
    const std::uint8_t* top = src + row * stride;
    const std::uint8_t* bottom = top + stride;
    if (k.pair) {
      k.pair(top, bottom, y + row * width, y + (row + 1) * width, u + (row / 2) * cw, v + (row / 2) * cw, width);
      continue;
    }
    k.luma(top, y + row * width, width);
    k.luma(bottom, y + (row + 1) * width, width);
    k.chroma(top, bottom, u + (row / 2) * cw, v + (row / 2) * cw, width);
  }
  // An odd height leaves one row without a partner: height 5 pairs rows 0-1 and 2-3, then row 4
  // alone fills chroma row ch - 1 = 2. This is why luma must be set even where pair exists.
  if (row < height) {
    const std::uint8_t* last = src + row * stride;
    k.luma(last, y + row * width, width);
    chroma_row_single_scalar(last, u + (ch - 1) * cw, v + (ch - 1) * cw, width);
  }
  return out;
}

}  // namespace detail

PixelBuffer bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                         std::size_t stride) {
  return detail::bgra_to_i420_on(detail::best_pixel_path(), bgra, width, height, stride);
}

}  // namespace rc_codec
