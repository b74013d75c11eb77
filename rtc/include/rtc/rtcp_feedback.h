#pragma once
// RTCP feedback messages (RFC 4585, RFC 5104): picture loss, full intra request and generic NACK.
#include <cstdint>
#include <vector>

namespace rtc {

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
  friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;
  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

// One NACK item: packet_id is lost, and bit i of lost_packets says that packet_id + i + 1 is lost too.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_packets = 0;
  friend bool operator==(const NackPair&, const NackPair&) = default;
};

struct TransportLayerNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;
  friend bool operator==(const TransportLayerNack&, const TransportLayerNack&) = default;
};

// The fewest pairs that name exactly these sequence numbers, taken in the given order (each pair covers
// its first number and the 16 after it, modulo 2^16).
std::vector<NackPair> nack_pairs_from_sequence_numbers(const std::vector<uint16_t>& sequence_numbers);

// Every sequence number the pairs name, in order.
std::vector<uint16_t> sequence_numbers_from_nack_pairs(const std::vector<NackPair>& pairs);

}  // namespace rtc
