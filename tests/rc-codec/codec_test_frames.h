#pragma once

// Synthetic pictures for the codec tests, as packed I420, and the PSNR between two of them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "rc-codec/packed_i420.h"
#include "rc-codec/pixel_conversions.h"

namespace rc_codec_test {

// A screen-like picture: bands of text-like dark marks on a light page, scrolled `frame` x 2 rows,
// with a grey side panel. Chroma is flat, as it mostly is on a desktop.
inline std::vector<std::uint8_t> screen_i420(std::size_t w, std::size_t h, std::size_t frame = 0) {
  std::vector<std::uint8_t> out(rc_codec::packed_i420_size(w, h), 128);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t row = y + 2 * frame, line = row / 16, in_line = row % 16;
    std::minstd_rand rng(static_cast<unsigned>(line * 131 + 7));
    std::size_t x = 0;
    while (x < w) {
      const std::size_t word = 6 + rng() % 40, gap = 4 + rng() % 8;
      for (std::size_t i = 0; i < word + gap && x < w; ++i, ++x) {
        const bool ink = i < word && in_line >= 3 && in_line < 12 && ((x * 3 + in_line) % 5) < 3;
        out[y * w + x] = ink ? 20 : (x > 3 * w / 4 ? 180 : 235);
      }
    }
  }
  return out;
}

// Uniform noise in every plane.
inline std::vector<std::uint8_t> noise_i420(std::size_t w, std::size_t h, unsigned seed) {
  std::vector<std::uint8_t> out(rc_codec::packed_i420_size(w, h));
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The host's synthetic test screen: a smooth gradient with fine noise in every colour, drawn once
// and scrolled one row a frame, with a brighter band that moves 7 rows a frame. Inter frames
// predict it well by motion; a keyframe must code the noise.
inline std::vector<std::uint8_t> scrolled_noise_i420(std::size_t w, std::size_t h, std::size_t frame) {
  constexpr std::size_t kExtraRows = 256;
  static std::vector<std::uint8_t> canvas;  // BGRA, h + kExtraRows rows
  static std::size_t canvas_w = 0, canvas_h = 0;
  if (canvas_w != w || canvas_h != h) {
    canvas_w = w;
    canvas_h = h;
    canvas.assign(4 * w * (h + kExtraRows), 255);
    std::mt19937 rng(7);
    for (std::size_t y = 0; y < h + kExtraRows; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const double v = 110 + 70 * std::sin(0.013 * static_cast<double>(x)) +
                         50 * std::cos(0.011 * static_cast<double>(y)) + static_cast<double>(rng() % 41) - 20;
        const int g = static_cast<int>(std::clamp(v, 0.0, 255.0)), n = static_cast<int>(rng() % 25);
        std::uint8_t* p = &canvas[4 * (y * w + x)];
        p[0] = static_cast<std::uint8_t>(std::max(0, g - n));
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(std::min(255, g + n / 2));
      }
  }
  const std::size_t first = frame % kExtraRows;
  std::vector<std::uint8_t> bgra(canvas.begin() + static_cast<std::ptrdiff_t>(4 * first * w),
                                 canvas.begin() + static_cast<std::ptrdiff_t>(4 * (first + h) * w));
  const std::size_t band = std::min<std::size_t>(h, 40), band_row = (7 * frame) % (h - band + 1);
  for (std::size_t i = 4 * band_row * w; i < 4 * (band_row + band) * w; ++i)
    bgra[i] = static_cast<std::uint8_t>(bgra[i] + 60);
  const rc_codec::PixelBuffer i420 = rc_codec::bgra_to_i420(bgra, w, h, 4 * w);
  return std::vector<std::uint8_t>(i420.begin(), i420.end());
}

// PSNR over all planes, in dB.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace rc_codec_test
