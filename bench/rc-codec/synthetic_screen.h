#pragma once

// Synthetic screen content for the benchmarks: lines of glyph-like dark marks on a light page,
// scrolling by a few pixels each frame, beside a coloured panel.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace rc_codec_bench {

inline std::vector<std::uint8_t> screen_bgra(std::size_t w, std::size_t h, std::size_t frame) {
  std::vector<std::uint8_t> px(4 * w * h);
  const std::size_t scroll = 3 * frame;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t line = (y + scroll) / 18, in_line = (y + scroll) % 18;
    std::minstd_rand rng(static_cast<unsigned>(line * 7919 + 1));
    std::size_t x = 0;
    while (x < w) {
      const std::size_t word = 8 + rng() % 60, gap = 6 + rng() % 10;
      for (std::size_t i = 0; i < word + gap && x < w; ++i, ++x) {
        std::uint8_t* p = &px[4 * (y * w + x)];
        const bool ink = i < word && in_line >= 3 && in_line < 14 && ((x * 5 + in_line * 3) % 7) < 4;
        const bool panel = x > 3 * w / 4;
        const std::uint8_t v = ink ? 30 : (panel ? 200 : 245);
        p[0] = panel ? 180 : v;
        p[1] = v;
        p[2] = panel ? 120 : v;
        p[3] = 255;
      }
    }
  }
  return px;
}

inline std::vector<std::uint8_t> noise_bgra(std::size_t w, std::size_t h, unsigned seed) {
  std::vector<std::uint8_t> px(4 * w * h);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

}  // namespace rc_codec_bench
