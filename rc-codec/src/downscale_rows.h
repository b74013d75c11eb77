#pragma once

// Row kernels of the downscalers. A vectorised kernel processes steps of its width while more
// than a step remains and hands the rest to the next narrower kernel, down to the per-pixel code
// for the last 1 to 16 source pixels.

#include <cstddef>
#include <cstdint>

namespace rc_codec::detail {

// Half: out_width pixels, each the rounded mean of a 2 x 2 block of the two source rows.
void half_row_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width);
void half_row_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width);
void half_row_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width);
void half_row_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, std::size_t out_width);

// Three quarters along a row: groups of 4 source pixels become 3 (width is a multiple of 4).
void three_quarter_row_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t width);
void three_quarter_row_ssse3(const std::uint8_t* src, std::uint8_t* out, std::size_t width);

// Three quarters down the columns: 4 rows of `bytes` bytes become 3.
struct FourRows {
  const std::uint8_t* r0;
  const std::uint8_t* r1;
  const std::uint8_t* r2;
  const std::uint8_t* r3;
};
struct ThreeRows {
  std::uint8_t* o0;
  std::uint8_t* o1;
  std::uint8_t* o2;
};
void three_quarter_columns_scalar(FourRows in, ThreeRows out, std::size_t bytes);
void three_quarter_columns_ssse3(FourRows in, ThreeRows out, std::size_t bytes);

}  // namespace rc_codec::detail
