#pragma once
// One media sample: a whole encoded frame and its duration.
#include <chrono>
#include <cstdint>
#include <vector>

namespace rtc {

struct Sample {
  std::vector<uint8_t> data;
  std::chrono::nanoseconds duration{0};
  // Set by the frame assembler: the frame's RTP timestamp, and the packets it gave up since the frame
  // before (prev_dropped_packets), of which prev_padding_packets carried only padding.
  uint32_t packet_timestamp = 0;
  uint64_t prev_dropped_packets = 0;
  uint64_t prev_padding_packets = 0;
};

}  // namespace rtc
