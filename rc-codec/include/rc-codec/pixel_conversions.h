#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rc-codec/pixel_buffer.h"

namespace rc_codec {

// Pixel conversions from a captured BGRA screen image (4 bytes a pixel: blue, green, red, alpha).
// Row y starts at byte y * stride; only its first 4 * width bytes are read. All three are
// deterministic integer computations and never write to their input. A buffer too short for its
// rows, or a stride below 4 * width, throws std::invalid_argument (a caller's error). Results are
// new buffers (a PixelBuffer is a std::vector of bytes that skips the zero-fill).

// Packed I420 of width x height (BT.601 full range):
//   Y = (9798 R + 19235 G + 3736 B + 16384) >> 15 per pixel;
//   U, V from each 2 x 2 block's channel averages (over the pixels that exist, halves rounded up):
//   U = ((16384 B - 5539 R - 10846 G + 16384) >> 15) + 128, V = ((16384 R - 13731 G - 2654 B + 16384) >> 15) + 128,
//   both clamped to 0..255.
PixelBuffer bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height, std::size_t stride);

// Tight BGRA of (3 * width / 4) x (3 * height / 4). Width and height must be multiples of 4, else
// std::invalid_argument "dims must be multiples of 4". Each group of 4 pixels a, b, c, d becomes
// (3a + b + 2) >> 2, (2b + 2c + 2) >> 2, (c + 3d + 2) >> 2 per channel (alpha included), first
// along rows (rounded to 8 bits), then along columns.
PixelBuffer downscale_bgra_3_4(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                               std::size_t stride);

// Tight BGRA of (width / 2) x (height / 2): each output pixel is the rounded mean
// (p00 + p01 + p10 + p11 + 2) >> 2 of a 2 x 2 block per channel (alpha included); an odd last
// column or row is left out.
PixelBuffer downscale_bgra_half(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                                std::size_t stride);

}  // namespace rc_codec
