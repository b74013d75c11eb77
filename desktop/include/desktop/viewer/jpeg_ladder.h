// The JPEG quality ladder of the viewer's decode thread: it lowers the JPEG effort while
// compressing is slow and raises it again once compressing is fast.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvora {

// One rung: pictures wider than max_width are shrunk to it (0 keeps every size), then
// compressed at quality.
struct JpegRung {
  std::uint64_t max_width = 0;
  std::uint8_t quality = 0;
};

inline constexpr std::array<JpegRung, 4> JPEG_LADDER{{{0, 90}, {0, 80}, {0, 70}, {1920, 70}}};

// The timing rules of the ladder.
struct JpegLadderRules {
  float up_above_ms = 55.0f;         // smoothed hop above which the ladder steps up
  float down_below_ms = 18.0f;       // smoothed hop below which it steps back down
  std::uint64_t up_hold_ms = 2000;   // least time between a change and a step up
  std::uint64_t down_hold_ms = 10000;  // least time between a change and a step down
  float smoothing = 0.3f;            // weight of a new hop in the moving average
};

// The ladder state: the rung, the smoothed JPEG hop time and the time of the last change.
class JpegLadder {
 public:
  explicit JpegLadder(JpegLadderRules rules = {}) : rules_(rules) {}

  // Takes one hop (milliseconds spent shrinking, compressing and copying one picture) at
  // now_ms (milliseconds since the thread started); true when the rung changed. The first hop
  // after the start or after a change replaces the average instead of being blended in.
  bool step(std::uint64_t hop_ms, std::uint64_t now_ms);

  std::size_t rung() const { return rung_; }
  const JpegRung& current() const { return JPEG_LADDER[rung_]; }
  float hop_ema_ms() const { return hop_ema_ms_; }

 private:
  JpegLadderRules rules_;
  std::size_t rung_ = 0;
  float hop_ema_ms_ = 0.0f;
  bool restart_ = true;
  std::optional<std::uint64_t> last_change_ms_;
};

// "[viewer] jpeg ladder -> q70 downscaled (hop ema 61ms)": the line logged after a change.
std::string jpeg_ladder_line(const JpegLadder& ladder);

}  // namespace kelvora
