// The overuse detector's adaptive threshold.
#include "desktop/ratectl/adaptive_threshold.h"

#include <algorithm>
#include <cmath>

namespace kelvora::ratectl {

void adapt_threshold(GccState& s, std::uint64_t now_ms, double trend) {
  const double magnitude = std::fabs(trend);
  if (magnitude <= s.threshold + 15.0) {
    // The threshold falls faster than it rises: from 10 over 10 ms, a magnitude of 5 gives 8.05
    // and one of 20 gives 10.87.
    const double k = magnitude < s.threshold ? 0.039 : 0.0087;
    const double dt = s.last_threshold_ms == 0 || now_ms < s.last_threshold_ms
                          ? 0.0
                          : static_cast<double>(std::min<std::uint64_t>(now_ms - s.last_threshold_ms, 100));
    s.threshold = std::clamp(s.threshold + k * (magnitude - s.threshold) * dt, 6.0, 600.0);
  }
  // Also set when a spike was ignored, so that time is not charged to the next sample.
  s.last_threshold_ms = now_ms;
}

}  // namespace kelvora::ratectl
