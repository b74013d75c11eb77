#pragma once
// Transport-wide congestion-control feedback (RTPFB, FMT 15, draft-holmer-rmcat-transport-wide-cc-extensions-01).
#include <cstdint>
#include <variant>
#include <vector>

namespace rtc {

// Packet status symbols.
inline constexpr uint8_t twcc_not_received = 0;
inline constexpr uint8_t twcc_small_delta = 1;  // delta of 0 to 63.75 ms, one byte on the wire
inline constexpr uint8_t twcc_large_delta = 2;  // negative or larger delta, two bytes on the wire
inline constexpr uint8_t twcc_reserved_symbol = 3;

struct TwccRunLengthChunk {
  uint8_t symbol = twcc_not_received;
  uint16_t run_length = 0;  // 13 bits on the wire
  friend bool operator==(const TwccRunLengthChunk&, const TwccRunLengthChunk&) = default;
};

// A status vector: 14 one-bit symbols (0 or 1) or 7 two-bit symbols. Fewer are padded with 0 on the wire;
// a parsed chunk always holds all 14 or 7.
struct TwccStatusVectorChunk {
  uint8_t symbol_size = 1;  // bits per symbol: 1 or 2
  std::vector<uint8_t> symbols;
  friend bool operator==(const TwccStatusVectorChunk&, const TwccStatusVectorChunk&) = default;
};

using TwccChunk = std::variant<TwccRunLengthChunk, TwccStatusVectorChunk>;

// One receive delta, for a packet of symbol 1 or 2, in microseconds (a multiple of 250 on the wire).
struct TwccRecvDelta {
  uint8_t symbol = twcc_small_delta;
  int64_t delta_us = 0;
  friend bool operator==(const TwccRecvDelta&, const TwccRecvDelta&) = default;
};

struct TransportLayerCc {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence_number = 0;
  uint16_t packet_status_count = 0;
  uint32_t reference_time = 0;  // 24 bits, in units of 64 ms
  uint8_t fb_pkt_count = 0;
  std::vector<TwccChunk> packet_chunks;
  std::vector<TwccRecvDelta> recv_deltas;

  // The status of each reported packet in order: the chunks' symbols cut to packet_status_count.
  std::vector<uint8_t> status_symbols() const;

  friend bool operator==(const TransportLayerCc&, const TransportLayerCc&) = default;
};

}  // namespace rtc
