#pragma once

// Row kernels of bgra_to_i420. Each handles its whole row: a vectorised kernel processes steps
// of its width (64, 32 or 16 pixels) while more than a step remains and hands the rest to the
// next narrower kernel, down to the per-pixel code for the last 1 to 16 pixels.

#include <cstddef>
#include <cstdint>

namespace rc_codec::detail {

// Y of `width` pixels.
void luma_row_scalar(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);
void luma_row_sse2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);
void luma_row_avx2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);
void luma_row_avx512(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);
void luma_row_avx512vnni(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);

// U and V of the (width + 1) / 2 blocks over two full rows; an odd last column gives 2-pixel blocks.
void chroma_row_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                            std::size_t width);
void chroma_row_pair_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                          std::size_t width);
void chroma_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* u, std::uint8_t* v,
                          std::size_t width);

// Y of both rows and U, V of their blocks in one pass, each source vector loaded once.
void i420_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                        std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t width);
void i420_row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                          std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t width);
void i420_row_pair_avx512vnni(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                              std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t width);

// U and V of an odd last row alone: blocks of 2 pixels, or 1 at an odd last column.
void chroma_row_single_scalar(const std::uint8_t* row, std::uint8_t* u, std::uint8_t* v, std::size_t width);

}  // namespace rc_codec::detail
