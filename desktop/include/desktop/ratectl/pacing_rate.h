// The transport's pacing rate as the encode loop sets it from the rate control's bit rate.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvora::ratectl {

// The transport sends at this multiple of the target: fast enough that a frame leaves well within
// its interval and a key frame does not wait long, slow enough that a frame's burst does not
// overflow the queue of a bottleneck near the target.
inline constexpr double kPacingFactor = 2.5;

// The pacing rate in bits per second for a bit rate in kbit/s.
std::uint64_t pacing_rate_bps(std::int32_t kbps);

// The pacing rate follows the encoder's bit rate: a new rate when the bit rate changed, none while
// it stays or is not set yet (0 or less).
class PacingRate {
 public:
  std::optional<std::uint64_t> update(std::int32_t kbps);

 private:
  std::int32_t paced_kbps_ = -1;  // the bit rate the pacing rate was last set from
};

}  // namespace kelvora::ratectl
