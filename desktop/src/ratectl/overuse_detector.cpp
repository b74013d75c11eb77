// The overuse detector.
#include "desktop/ratectl/overuse_detector.h"

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kOveruseRunMs = 10;

}  // namespace

void detect_overuse(GccState& s, std::uint64_t now_ms, double trend) {
  if (trend > s.threshold) {
    bool long_enough = false;
    if (!s.overuse_since_ms) s.overuse_since_ms = now_ms;
    else long_enough = now_ms >= *s.overuse_since_ms && now_ms - *s.overuse_since_ms >= kOveruseRunMs;
    s.overuse_count += 1;
    // Overuse needs two readings above the threshold, 10 ms or more since the first, and a trend
    // that is not falling. Readings at 100 and 105 ms do not suffice; a third at 110 ms does if
    // its trend is at least the second's.
    if (long_enough && s.overuse_count >= 2 && trend >= s.prev_trend) {
      s.state = BandwidthUsage::Overuse;
      s.overuse_since_ms.reset();
      s.overuse_count = 0;
    }
  } else {
    s.overuse_since_ms.reset();
    s.overuse_count = 0;
    s.state = trend < -s.threshold ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
  }
  s.prev_trend = trend;
}

}  // namespace kelvora::ratectl
