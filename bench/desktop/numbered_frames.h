// The frame number that the glass-to-glass benchmarks draw into each synthetic frame: two rows of
// 64 × 64 blocks along the top edge, 20 bits (white for one, black for zero) and below them the
// same bits inverted, so that a reading whose two rows disagree can be refused. Also what the
// benchmarks share besides: their figures, the load average, the command line and the ending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The q-quantile of the values, interpolated between neighbours; 0 for none.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// The machine's load averages over 1, 5 and 15 minutes, "a b c".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The command line `[source mode, "text"] [seconds measured, 10]` for run(mode, seconds). The
// process ends without tearing the sessions down: that is not what is measured, and letting go
// of a peer connection whose data channel has been used can crash in the transport's teardown.
template <class Run>
[[noreturn]] void glass_to_glass_main(int argc, char** argv, Run run) {
  const std::string mode = argc > 1 ? argv[1] : "text";
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int status = run(mode, seconds);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kelvora::bench
