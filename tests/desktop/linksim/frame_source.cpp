/*
 * Turns the target into a frame budget and carries what a frame over- or underspends into the
 * inter frames after it.
 */
#include "linksim/frame_source.h"

#include <algorithm>

namespace kelvora::linksim {

std::size_t FrameSource::next(std::int32_t kbps, double frame_rate, bool key) {
  const double budget = static_cast<double>(std::max(kbps, 1)) * 1000.0 / 8.0 / frame_rate;
  double size = 0;
  if (key) {
    size = budget * settings_.max_intra_pct / 100.0 * settings_.key_fill;
  } else {
    const double spread = settings_.spread * (2.0 * random_.uniform() - 1.0);
    const double repay = settings_.repay_s > 0 ? debt_bytes_ / std::max(1.0, settings_.repay_s * frame_rate) : 0.0;
    size = std::max(budget * settings_.min_share, budget * (1.0 + spread) - repay);
  }
  size = std::max(1.0, size);
  // At 2500 kbit/s and 30 frames a second, a first key frame at the defaults overspends 20833
  // bytes; the next inter frame gives back about 694.
  if (settings_.repay_s > 0) debt_bytes_ += size - budget;
  return static_cast<std::size_t>(size);
}

}  // namespace kelvora::linksim
