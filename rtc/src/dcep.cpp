/*
 * Encodes and decodes the messages that open a data channel, with numbers in network byte order.
 * The channel type byte holds the kind of reliability in its low seven bits and the unordered flag
 * in its top bit; dcep_channel_type() builds it and DcepOpen's accessors take it apart.
 */
#include "dcep.h"

#include <algorithm>

namespace rtc::internal {

std::optional<uint16_t> DcepOpen::max_retransmits() const {
  // Drops the unordered bit, so 0x01 and 0x81 both count as retransmit limits.
  uint8_t kind = static_cast<uint8_t>(channel_type) & 0x7f;
  if (kind != 0x01) return std::nullopt;
  // The wire field has 32 bits; a larger value such as 70000 becomes 65535 instead of wrapping to
  // 4464.
  return static_cast<uint16_t>(std::min<uint32_t>(reliability_parameter, 0xffff));
}

std::optional<uint16_t> DcepOpen::max_packet_life_time_ms() const {
  uint8_t kind = static_cast<uint8_t>(channel_type) & 0x7f;
  if (kind != 0x02) return std::nullopt;
  return static_cast<uint16_t>(std::min<uint32_t>(reliability_parameter, 0xffff));
}

std::vector<uint8_t> encode_dcep_open(const DcepOpen& open) {
  std::vector<uint8_t> out(12);
  out[0] = static_cast<uint8_t>(DcepMessageType::open);
  out[1] = static_cast<uint8_t>(open.channel_type);
  out[2] = static_cast<uint8_t>(open.priority >> 8);
  out[3] = static_cast<uint8_t>(open.priority);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(open.reliability_parameter >> (24 - 8 * i));
  // A longer label is cut at 65535 bytes, so the length field matches the bytes appended.
  auto label_length = static_cast<uint16_t>(std::min<size_t>(open.label.size(), 0xffff));
  auto protocol_length = static_cast<uint16_t>(std::min<size_t>(open.protocol.size(), 0xffff));
  out[8] = static_cast<uint8_t>(label_length >> 8);
  out[9] = static_cast<uint8_t>(label_length);
  out[10] = static_cast<uint8_t>(protocol_length >> 8);
  out[11] = static_cast<uint8_t>(protocol_length);
  out.insert(out.end(), open.label.begin(), open.label.begin() + label_length);
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + protocol_length);
  return out;
}

std::vector<uint8_t> encode_dcep_ack() { return {static_cast<uint8_t>(DcepMessageType::ack)}; }

std::optional<DcepOpen> decode_dcep_open(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[0] != static_cast<uint8_t>(DcepMessageType::open)) return std::nullopt;
  DcepOpen open;
  switch (m[1]) {
    // Other values are refused, so the cast yields a listed enumerator.
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
      open.channel_type = static_cast<DcepChannelType>(m[1]);
      break;
    default: return std::nullopt;
  }
  open.priority = static_cast<uint16_t>(m[2] << 8 | m[3]);
  open.reliability_parameter = uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7];
  size_t label_length = size_t(m[8]) << 8 | m[9];
  size_t protocol_length = size_t(m[10]) << 8 | m[11];
  // A 4-byte label and no protocol need 16 bytes; bytes beyond that are ignored.
  if (m.size() < 12 + label_length + protocol_length) return std::nullopt;
  open.label.assign(reinterpret_cast<const char*>(m.data() + 12), label_length);
  open.protocol.assign(reinterpret_cast<const char*>(m.data() + 12 + label_length), protocol_length);
  return open;
}

bool is_dcep_ack(std::span<const uint8_t> m) { return !m.empty() && m[0] == static_cast<uint8_t>(DcepMessageType::ack); }

DcepChannelType dcep_channel_type(bool ordered, std::optional<uint16_t> max_retransmits,
                                  std::optional<uint16_t> max_packet_life_time_ms) {
  // A retransmit limit wins if both are given. Unordered with a retransmit limit gives 0x01 | 0x80
  // = 0x81.
  uint8_t kind = max_retransmits ? 0x01 : max_packet_life_time_ms ? 0x02 : 0x00;
  return static_cast<DcepChannelType>(kind | (ordered ? 0 : 0x80));
}

}  // namespace rtc::internal
