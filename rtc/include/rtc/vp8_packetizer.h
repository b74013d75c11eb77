#pragma once
// VP8 RTP payloads (RFC 7741): one encoded frame cut into payloads, each with a payload descriptor that
// carries the 15-bit picture id; the first has the start bit set.
#include <cstdint>
#include <span>
#include <vector>

namespace rtc {

class Vp8Packetizer {
 public:
  explicit Vp8Packetizer(uint16_t initial_picture_id) : picture_id_(initial_picture_id & 0x7FFF) {}

  // The payloads of one frame, each at most max_payload_size bytes (descriptor included); the picture id
  // advances by one per frame. An empty frame gives no payload.
  std::vector<std::vector<uint8_t>> packetize(std::span<const uint8_t> frame, size_t max_payload_size);

  uint16_t picture_id() const { return picture_id_; }

 private:
  uint16_t picture_id_;
};

}  // namespace rtc
