/*
 * Converts BGRA rows to Y, U and V one pixel or block at a time. The chroma functions add up a
 * block's channels, and write_block averages and weighs them. The SSE2 kernels hand their row
 * tails to the luma and row-pair functions.
 */
#include "i420_rows.h"
#include "pixel_formulas.h"

namespace rc_codec::detail {

void luma_row_scalar(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = bgra + 4 * x;
    y[x] = luma_of(p[0], p[1], p[2]);
  }
}

namespace {

// Writes U and V of one block from its n pixels' channel sums.
inline void write_block(int sb, int sg, int sr, int n, std::uint8_t* u, std::uint8_t* v) {
  // The mean is rounded before it is weighed, as in the vector kernels; weighing raw sums would
  // change some results. A sum of 6 over 4 pixels gives (12 + 4) / 8 = 2.
  const int b = mean_rounded(sb, n), g = mean_rounded(sg, n), r = mean_rounded(sr, n);
  *u = chroma_u_of(b, g, r);
  *v = chroma_v_of(b, g, r);
}

}  // namespace

void chroma_row_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                            std::size_t width) {
  std::size_t j = 0;
  for (; 2 * j + 1 < width; ++j) {
    const std::uint8_t* t = top + 8 * j;
    const std::uint8_t* b = bottom + 8 * j;
    write_block(t[0] + t[4] + b[0] + b[4], t[1] + t[5] + b[1] + b[5], t[2] + t[6] + b[2] + b[6], 4, u + j, v + j);
  }
  // At width 5 the loop ends with j = 2, and column 4 forms the last block.
  if (2 * j < width) {
    const std::uint8_t* t = top + 8 * j;
    const std::uint8_t* b = bottom + 8 * j;
    write_block(t[0] + b[0], t[1] + b[1], t[2] + b[2], 2, u + j, v + j);
  }
}

void chroma_row_single_scalar(const std::uint8_t* row, std::uint8_t* u, std::uint8_t* v, std::size_t width) {
  std::size_t j = 0;
  for (; 2 * j + 1 < width; ++j) {
    const std::uint8_t* p = row + 8 * j;
    write_block(p[0] + p[4], p[1] + p[5], p[2] + p[6], 2, u + j, v + j);
  }
  if (2 * j < width) {
    const std::uint8_t* p = row + 8 * j;
    write_block(p[0], p[1], p[2], 1, u + j, v + j);
  }
}

}  // namespace rc_codec::detail
