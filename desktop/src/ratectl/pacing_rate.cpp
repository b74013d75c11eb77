/*
 * Turns a target in kbit/s into a pacing rate in bit/s, and hands out a new one only when a
 * positive target differs from the last.
 */
#include "desktop/ratectl/pacing_rate.h"

namespace kelvora::ratectl {

std::uint64_t pacing_rate_bps(std::int32_t kbps) {
  return static_cast<std::uint64_t>(kPacingFactor * 1000.0 * static_cast<double>(kbps));
}

std::optional<std::uint64_t> PacingRate::update(std::int32_t kbps) {
  if (kbps == paced_kbps_ || kbps <= 0) return std::nullopt;
  paced_kbps_ = kbps;
  return pacing_rate_bps(kbps);
}

}  // namespace kelvora::ratectl
