// The transport's pacing rate as the encode loop sets it from the rate control's bit rate.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvora::ratectl {

// The transport sends at this multiple of the target: fast enough that a frame leaves well within
// its interval and a key frame does not wait long, slow enough that a frame's burst does not
// overflow the queue of a bottleneck near the target. A frame's burst adds 1 - 1 / factor of its
// size to the queue of a link at the target (half at 2, 0.6 at 2.5): in the link simulation at 1
// and 2 Mbit/s with 50 ms queues the viewer lost about 40 % and 15 % fewer packets at 2 than at
// 2.5, at the same target. After a pause a frame leaves at once up to the pacer's allowance, 20 ms
// at this rate: at the 6000 kbit/s cap that is 30 kB, more than a frame of average size (25 kB at
// 30 fps), so on a fast link only key frames wait (at 1.5 it is not). At 1.5 and 1.75 the pacer
// on a 1 Mbit/s link now and then fell behind its resends for seconds.
inline constexpr double kPacingFactor = 2.0;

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
