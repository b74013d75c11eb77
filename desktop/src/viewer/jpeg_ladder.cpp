/*
 * Moves a quality rung one step at a time by a smoothed hop time: slow hops raise it, quick ones
 * lower it.
 */
#include "desktop/viewer/jpeg_ladder.h"

#include <fmt/format.h>

namespace kelvora {

bool JpegLadder::step(std::uint64_t hop_ms, std::uint64_t now_ms) {
  const float hop = static_cast<float>(hop_ms);
  hop_ema_ms_ = restart_ ? hop : hop_ema_ms_ + (hop - hop_ema_ms_) * rules_.smoothing;

  // Before the first change this is now_ms itself, so only a step down has to wait then; a clock
  // that went back counts as 0.
  const std::uint64_t since =
      last_change_ms_ ? (now_ms > *last_change_ms_ ? now_ms - *last_change_ms_ : 0) : now_ms;
  const std::size_t top = JPEG_LADDER.size() - 1;
  bool changed = false;
  if (hop_ema_ms_ > rules_.up_above_ms && rung_ != top && (!last_change_ms_ || since >= rules_.up_hold_ms)) {
    ++rung_;
    changed = true;
  } else if (hop_ema_ms_ < rules_.down_below_ms && rung_ != 0 && since >= rules_.down_hold_ms) {
    --rung_;
    changed = true;
  }
  // After a change the next hop restarts the average, so hops from the old rung carry no weight.
  restart_ = changed;
  if (changed) {
    last_change_ms_ = now_ms;
  }
  return changed;
}

std::string jpeg_ladder_line(const JpegLadder& ladder) {
  return fmt::format("[viewer] jpeg ladder -> q{}{} (hop ema {:.0f}ms)", ladder.current().quality,
                     ladder.rung() == JPEG_LADDER.size() - 1 ? " downscaled" : "", ladder.hop_ema_ms());
}

}  // namespace kelvora
