#pragma once
// NTP timestamps (RFC 5905 64-bit format) as RTCP sender reports carry them.
#include <chrono>
#include <cstdint>

namespace rtc::internal {

// Seconds from 1900-01-01 to the Unix epoch.
inline constexpr uint64_t ntp_unix_offset = 2208988800ULL;

inline uint64_t to_ntp_time(std::chrono::system_clock::time_point t) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t seconds = uint64_t(since_epoch / 1'000'000'000) + ntp_unix_offset;
  const uint64_t nanos = uint64_t(since_epoch % 1'000'000'000);
  return seconds << 32 | ((nanos << 32) / 1'000'000'000);
}

// The middle 32 bits, as reception reports quote a sender report.
inline uint32_t ntp_short(uint64_t ntp_time) { return uint32_t(ntp_time >> 16); }

// A duration in units of 1/65536 s, as reception reports carry the delay since the last sender report.
inline uint32_t to_ntp_short_duration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return uint32_t((uint64_t(d.count()) << 16) / 1'000'000'000);
}

}  // namespace rtc::internal
