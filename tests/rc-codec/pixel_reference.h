/*
 * Computes the I420 conversion and the two downscales one channel at a time in integer arithmetic,
 * giving the tests their expected bytes. Each function reads rows `stride` bytes apart and returns
 * planes or rows with no padding. Arguments are not checked: the caller must supply a buffer that
 * covers all h rows.
 */
#pragma once

// Straightforward per-pixel implementations of the conversion formulas, written out as plainly as
// possible, to compare the library's kernels against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rc-codec/pixel_buffer.h"

namespace rc_codec_test {

inline std::uint8_t ref_clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline rc_codec::PixelBuffer reference_i420(std::span<const std::uint8_t> bgra, std::size_t w, std::size_t h,
                                            std::size_t stride) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  rc_codec::PixelBuffer out(w * h + 2 * cw * ch);
  auto px = [&](std::size_t x, std::size_t y, int c) { return static_cast<int>(bgra[y * stride + 4 * x + c]); };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Adding 16384, half of 1 << 15, rounds to nearest. The weights add up to 32769, so white
      // gives (32769 * 255 + 16384) >> 15 = 255 and Y needs no clamp.
      out[y * w + x] =
          static_cast<std::uint8_t>((9798 * px(x, y, 2) + 19235 * px(x, y, 1) + 3736 * px(x, y, 0) + 16384) >> 15);
    }
  }
  for (std::size_t i = 0; i < ch; ++i) {
    for (std::size_t j = 0; j < cw; ++j) {
      int sum[3] = {0, 0, 0};
      int n = 0;
      // The limits on y and x cut the block at the right and bottom edges, leaving n at 4, 2 or 1
      // pixels.
      for (std::size_t y = 2 * i; y < 2 * i + 2 && y < h; ++y) {
        for (std::size_t x = 2 * j; x < 2 * j + 2 && x < w; ++x) {
          for (int c = 0; c < 3; ++c) sum[c] += px(x, y, c);
          ++n;
        }
      }
      // Rounds the average with halves going up: a sum of 21 over 2 pixels gives (42 + 2) / 4 =
      // 11.
      const int b = (2 * sum[0] + n) / (2 * n), g = (2 * sum[1] + n) / (2 * n), r = (2 * sum[2] + n) / (2 * n);
      // The weights of U, like those of V, add up to -1, so any grey still rounds to exactly 128.
      out[w * h + i * cw + j] = ref_clamp(((16384 * b - 5539 * r - 10846 * g + 16384) >> 15) + 128);
      out[w * h + cw * ch + i * cw + j] = ref_clamp(((16384 * r - 13731 * g - 2654 * b + 16384) >> 15) + 128);
    }
  }
  return out;
}

inline rc_codec::PixelBuffer reference_half(std::span<const std::uint8_t> bgra, std::size_t w, std::size_t h,
                                            std::size_t stride) {
  // Division drops an odd last column or row, so the 2 x 2 blocks below are always complete.
  const std::size_t ow = w / 2, oh = h / 2;
  rc_codec::PixelBuffer out(4 * ow * oh);
  for (std::size_t i = 0; i < oh; ++i)
    for (std::size_t j = 0; j < ow; ++j)
      for (int c = 0; c < 4; ++c) {
        auto p = [&](std::size_t y, std::size_t x) { return bgra[y * stride + 4 * x + c]; };
        out[4 * (i * ow + j) + c] = static_cast<std::uint8_t>(
            (p(2 * i, 2 * j) + p(2 * i, 2 * j + 1) + p(2 * i + 1, 2 * j) + p(2 * i + 1, 2 * j + 1) + 2) >> 2);
      }
  return out;
}

inline rc_codec::PixelBuffer reference_3_4(std::span<const std::uint8_t> bgra, std::size_t w, std::size_t h,
                                           std::size_t stride) {
  const std::size_t ow = 3 * w / 4, oh = 3 * h / 4;
  // The row pass fills mid at the reduced width but full height, already rounded to bytes. The
  // column pass rounds again, so keeping more precision here would change the results.
  rc_codec::PixelBuffer mid(4 * ow * h), out(4 * ow * oh);
  const int wa[3] = {3, 2, 1}, wb[3] = {1, 2, 3};  // weights of the first and second source of each output
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t ox = 0; ox < ow; ++ox)
      for (int c = 0; c < 4; ++c) {
        // Each group of four source pixels gives three outputs, each mixing two neighbours: ox = 4
        // has g = 1 and k = 1, so it averages pixels 5 and 6 equally.
        const std::size_t g = ox / 3, k = ox % 3, x0 = 4 * g + k;
        const int a = bgra[y * stride + 4 * x0 + c], b = bgra[y * stride + 4 * (x0 + 1) + c];
        mid[4 * (y * ow + ox) + c] = static_cast<std::uint8_t>((wa[k] * a + wb[k] * b + 2) >> 2);
      }
  for (std::size_t oy = 0; oy < oh; ++oy)
    for (std::size_t ox = 0; ox < ow; ++ox)
      for (int c = 0; c < 4; ++c) {
        const std::size_t g = oy / 3, k = oy % 3, y0 = 4 * g + k;
        const int a = mid[4 * (y0 * ow + ox) + c], b = mid[4 * ((y0 + 1) * ow + ox) + c];
        out[4 * (oy * ow + ox) + c] = static_cast<std::uint8_t>((wa[k] * a + wb[k] * b + 2) >> 2);
      }
  return out;
}

}  // namespace rc_codec_test
