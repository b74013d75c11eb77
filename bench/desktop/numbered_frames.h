// The frame number that the glass-to-glass benchmarks draw into each synthetic frame: two rows of
// 64 × 64 blocks along the top edge, 20 bits (white for one, black for zero) and below them the
// same bits inverted, so that a reading whose two rows disagree can be refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <desktop/host/capture/capture.h>

namespace kelvora::bench {

inline constexpr kelvora::PictureSize kScreen{1920, 1080};
inline constexpr std::uint32_t kFps = 30;
inline constexpr std::size_t kIdBits = 20;
inline constexpr std::size_t kBlock = 64;

inline void fill_block(std::vector<std::uint8_t>& bgra, std::size_t bx, std::size_t by, bool white) {
  const std::uint8_t v = white ? 255 : 0;
  for (std::size_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
    std::uint8_t* row = bgra.data() + (y * kScreen.width + bx * kBlock) * 4;
    for (std::size_t x = 0; x < kBlock; ++x) {
      row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = v;
      row[4 * x + 3] = 255;
    }
  }
}

inline void stamp_id(std::vector<std::uint8_t>& bgra, std::uint64_t id) {
  for (std::size_t bit = 0; bit < kIdBits; ++bit) {
    const bool one = ((id >> bit) & 1) != 0;
    fill_block(bgra, bit, 0, one);
    fill_block(bgra, bit, 1, !one);
  }
}

}  // namespace kelvora::bench
