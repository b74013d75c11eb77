#pragma once
// Reading VP8 RTP payloads (RFC 7741): the payload descriptor and the frame data after it.
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/rtp_depacketizer.h"
#include "rtc/rtp_result.h"

namespace rtc {

struct Vp8PayloadDescriptor {
  bool non_reference = false;
  bool start_of_partition = false;
  uint8_t partition_index = 0;
  std::optional<uint16_t> picture_id;  // 7 or 15 bits
  std::optional<uint8_t> tl0_pic_idx;
  std::optional<uint8_t> temporal_layer;
  bool layer_sync = false;
  std::optional<uint8_t> key_index;
  size_t size = 0;  // bytes of the descriptor
};

// Fails for a payload that is cut short or holds no frame data after its descriptor.
RtpResult<Vp8PayloadDescriptor> parse_vp8_payload_descriptor(std::span<const uint8_t> payload);

class Vp8Depacketizer final : public Depacketizer {
 public:
  RtpResult<std::span<const uint8_t>> unpack(std::span<const uint8_t> payload) const override;
  // The first packet of a frame starts partition 0.
  bool is_frame_start(std::span<const uint8_t> payload) const override;
  // The marker bit is set on the last packet of a frame.
  bool is_frame_end(bool marker, std::span<const uint8_t>) const override { return marker; }
};

}  // namespace rtc
