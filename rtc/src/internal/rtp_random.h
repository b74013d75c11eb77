#pragma once
// Random values for SSRCs and initial counters.
#include <cstdint>
#include <random>

namespace rtc::internal {

// A random SSRC or initial counter, fresh for each call.
inline uint32_t random_rtp_value() {
  std::random_device device;
  return std::uniform_int_distribution<uint32_t>()(device);
}

}  // namespace rtc::internal
