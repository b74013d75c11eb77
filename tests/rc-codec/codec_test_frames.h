#pragma once

// Synthetic pictures for the codec tests, as packed I420, and the PSNR between two of them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "rc-codec/packed_i420.h"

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
