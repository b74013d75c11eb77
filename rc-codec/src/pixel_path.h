#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rc-codec/pixel_buffer.h"

namespace rc_codec::detail {

// The instruction sets the pixel kernels may use. Each conversion takes the widest kernel it has
// at or below the given level; every level gives bit-identical results.
enum class PixelPath { scalar, sse2, ssse3, avx2, avx512, avx512vnni };

const char* pixel_path_name(PixelPath path);
// The levels this processor runs, narrowest first (scalar always).
std::vector<PixelPath> available_pixel_paths();
// The widest level this processor runs.
PixelPath best_pixel_path();

PixelBuffer bgra_to_i420_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                            std::size_t stride);
PixelBuffer downscale_bgra_3_4_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width,
                                  std::size_t height, std::size_t stride);
PixelBuffer downscale_bgra_half_on(PixelPath path, std::span<const std::uint8_t> bgra, std::size_t width,
                                   std::size_t height, std::size_t stride);

// Throws std::invalid_argument when the rows of a width x height image at `stride` do not fit in
// `bgra`.
void check_bgra_rows(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height, std::size_t stride);

}  // namespace rc_codec::detail
