/*
 * Declares the OPEN message as a struct with its encoder and decoder, plus the ACK helpers, so
 * that callers deal in ordering, retransmit and lifetime settings instead of raw bytes.
 */
#pragma once
// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and its ACK.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtc::internal {

enum class DcepMessageType : uint8_t { ack = 0x02, open = 0x03 };

// Each unordered value is its ordered counterpart plus 0x80.
enum class DcepChannelType : uint8_t {
  reliable = 0x00,
  reliable_unordered = 0x80,
  partial_reliable_rexmit = 0x01,
  partial_reliable_rexmit_unordered = 0x81,
  partial_reliable_timed = 0x02,
  partial_reliable_timed_unordered = 0x82,
};

struct DcepOpen {
  DcepChannelType channel_type = DcepChannelType::reliable;
  uint16_t priority = 0;
  // A retransmit count or a lifetime in milliseconds, as channel_type says; the accessors ignore
  // it for reliable channels.
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<uint8_t>(channel_type) & 0x80) == 0; }
  // At most one of these two has a value.
  std::optional<uint16_t> max_retransmits() const;
  std::optional<uint16_t> max_packet_life_time_ms() const;
};

std::vector<uint8_t> encode_dcep_open(const DcepOpen& open);
std::vector<uint8_t> encode_dcep_ack();
// Nothing for a message that is not a well-formed OPEN.
std::optional<DcepOpen> decode_dcep_open(std::span<const uint8_t> message);
bool is_dcep_ack(std::span<const uint8_t> message);

DcepChannelType dcep_channel_type(bool ordered, std::optional<uint16_t> max_retransmits,
                                  std::optional<uint16_t> max_packet_life_time_ms);

}  // namespace rtc::internal
