#pragma once
// What the frame assembler needs to know of a codec's RTP payload format.
#include <cstdint>
#include <span>

#include "rtc/rtp_result.h"

namespace rtc {

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // The codec data of one payload, its payload header removed; an error for a malformed payload.
  virtual RtpResult<std::span<const uint8_t>> unpack(std::span<const uint8_t> payload) const = 0;
  virtual bool is_frame_start(std::span<const uint8_t> payload) const = 0;
  virtual bool is_frame_end(bool marker, std::span<const uint8_t> payload) const = 0;
};

}  // namespace rtc
