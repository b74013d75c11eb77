/*
 * Reads the variable-length descriptor in front of VP8 data in an RTP payload, and strips it to
 * leave the frame bytes. Each optional field is checked against the payload's end before it is
 * read, so truncated input gives an error.
 */
#include "rtc/vp8_depacketizer.h"

namespace rtc {

RtpResult<Vp8PayloadDescriptor> parse_vp8_payload_descriptor(std::span<const uint8_t> p) {
  const RtpError short_payload{"VP8 payload cut short"};
  if (p.empty()) return short_payload;
  Vp8PayloadDescriptor d;
  size_t at = 0;
  const uint8_t first = p[at++];
  d.non_reference = first & 0x20;
  d.start_of_partition = first & 0x10;
  d.partition_index = first & 0x07;
  if (first & 0x80) {
    if (at >= p.size()) return short_payload;
    const uint8_t x = p[at++];
    if (x & 0x80) {
      if (at >= p.size()) return short_payload;
      // The top bit selects a two-byte picture id: 0x81 0x02 gives 258, while a single 0x05 gives
      // 5.
      if (p[at] & 0x80) {
        if (at + 1 >= p.size()) return short_payload;
        d.picture_id = uint16_t((p[at] & 0x7F) << 8 | p[at + 1]);
        at += 2;
      } else {
        d.picture_id = p[at] & 0x7F;
        at += 1;
      }
    }
    if (x & 0x40) {
      if (at >= p.size()) return short_payload;
      d.tl0_pic_idx = p[at++];
    }
    // Temporal layer and key index share one byte, which is present if either flag is set.
    if (x & 0x30) {
      if (at >= p.size()) return short_payload;
      const uint8_t b = p[at++];
      if (x & 0x20) {
        d.temporal_layer = uint8_t(b >> 6);
        d.layer_sync = b & 0x20;
      }
      if (x & 0x10) d.key_index = uint8_t(b & 0x1F);
    }
  }
  if (at >= p.size()) return RtpError{"VP8 payload without frame data"};
  d.size = at;
  return d;
}

RtpResult<std::span<const uint8_t>> Vp8Depacketizer::unpack(std::span<const uint8_t> payload) const {
  auto d = parse_vp8_payload_descriptor(payload);
  if (!d) return RtpError{d.error()};
  return payload.subspan(d->size);
}

bool Vp8Depacketizer::is_frame_start(std::span<const uint8_t> payload) const {
  // Later partitions also set the start bit, so the partition index must be 0 too.
  return !payload.empty() && (payload[0] & 0x10) && (payload[0] & 0x07) == 0;
}

}  // namespace rtc
