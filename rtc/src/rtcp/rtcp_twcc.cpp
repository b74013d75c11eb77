/*
 * Reads and writes transport-wide feedback, which reports a status for each packet in a run of
 * sequence numbers and a time delta for those that arrived. The statuses come packed in 16-bit
 * chunks of two kinds, runs and vectors, and status_symbols unfolds them into one flat list. The
 * parser reads chunks until they cover the announced packet count, then walks that list to learn
 * how wide each delta is. The chunks must therefore be complete before the deltas can be read.
 */
#include "rtc/rtcp_twcc.h"

#include <string>

#include "internal/rtp_bytes.h"
#include "rtcp/rtcp_codec.h"

namespace rtc {

std::vector<uint8_t> TransportLayerCc::status_symbols() const {
  std::vector<uint8_t> symbols;
  symbols.reserve(packet_status_count);
  for (const auto& chunk : packet_chunks) {
    if (symbols.size() >= packet_status_count) break;
    if (const auto* run = std::get_if<TwccRunLengthChunk>(&chunk)) {
      symbols.insert(symbols.end(), run->run_length, run->symbol);
    } else {
      const auto& vector = std::get<TwccStatusVectorChunk>(chunk);
      symbols.insert(symbols.end(), vector.symbols.begin(), vector.symbols.end());
    }
  }
  // The last chunk can describe more packets than were announced: for 10 packets in a 14-symbol
  // vector, the last 4 symbols are filler and must not be matched with deltas.
  if (symbols.size() > packet_status_count) symbols.resize(packet_status_count);
  return symbols;
}

namespace internal {

using namespace rtp_bytes;

RtpResult<TransportLayerCc> parse_transport_layer_cc(std::span<const uint8_t> body) {
  if (body.size() < 16) return RtpError{"RTCP transport-wide feedback too short"};
  TransportLayerCc p;
  p.sender_ssrc = read_u32(body, 0);
  p.media_ssrc = read_u32(body, 4);
  p.base_sequence_number = read_u16(body, 8);
  p.packet_status_count = read_u16(body, 10);
  p.reference_time = read_u24(body, 12);
  p.fb_pkt_count = body[15];
  size_t at = 16;
  size_t described = 0;
  // A run of length 0 adds nothing to the total but still uses up two bytes, so the loop ends at
  // the size check at the latest.
  while (described < p.packet_status_count) {
    if (at + 2 > body.size()) return RtpError{"RTCP transport-wide feedback: packet status chunks cut short"};
    const uint16_t c = read_u16(body, at);
    at += 2;
    if (!(c & 0x8000)) {
      // A clear top bit marks a run, with the symbol in the next two bits and the length in the
      // low 13: 0x2005 is symbol 1 for 5 packets.
      TwccRunLengthChunk run{uint8_t((c >> 13) & 3), uint16_t(c & 0x1FFF)};
      described += run.run_length;
      p.packet_chunks.push_back(run);
    } else if (!(c & 0x4000)) {
      TwccStatusVectorChunk vector{1, {}};
      // The first packet sits in the highest of the 14 bits, so the bits are taken from the top
      // down.
      for (int bit = 13; bit >= 0; --bit) vector.symbols.push_back(uint8_t((c >> bit) & 1));
      described += 14;
      p.packet_chunks.push_back(std::move(vector));
    } else {
      TwccStatusVectorChunk vector{2, {}};
      // Seven two-bit symbols, again from the top: 0xE000 starts with symbol 2, followed by six
      // zeros.
      for (int pair = 6; pair >= 0; --pair) vector.symbols.push_back(uint8_t((c >> (2 * pair)) & 3));
      described += 7;
      p.packet_chunks.push_back(std::move(vector));
    }
  }
  // One delta per received packet; a message cut short keeps the deltas it holds.
  for (uint8_t symbol : p.status_symbols()) {
    // Symbols other than the small and large delta take no bytes, so they are passed over without
    // moving the offset.
    if (symbol == twcc_small_delta) {
      if (at + 1 > body.size()) break;
      // Deltas travel in steps of 250, so a byte of 4 becomes 1000.
      p.recv_deltas.push_back({symbol, int64_t(body[at]) * 250});
      at += 1;
    } else if (symbol == twcc_large_delta) {
      if (at + 2 > body.size()) break;
      // The cast to a signed 16-bit value comes before the widening, so that 0xFFFF becomes -250
      // and not a large positive delta.
      p.recv_deltas.push_back({symbol, int64_t(int16_t(read_u16(body, at))) * 250});
      at += 2;
    }
  }
  return p;
}

RtpResult<void> marshal_packet(const TransportLayerCc& p, std::vector<uint8_t>& out) {
  if (p.reference_time > 0xFFFFFF) return RtpError{"transport-wide feedback: reference time above 24 bits"};
  const size_t start = begin_rtcp(out, 15, rtcp_transport_feedback);
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  put_u16(out, p.base_sequence_number);
  put_u16(out, p.packet_status_count);
  put_u24(out, p.reference_time);
  put_u8(out, p.fb_pkt_count);
  for (const auto& chunk : p.packet_chunks) {
    if (const auto* run = std::get_if<TwccRunLengthChunk>(&chunk)) {
      // Either value would spill into its neighbour's bits if it were larger than its field.
      if (run->symbol > 3 || run->run_length > 0x1FFF)
        return RtpError{"transport-wide feedback: invalid run-length chunk"};
      put_u16(out, uint16_t(run->symbol << 13 | run->run_length));
      continue;
    }
    const auto& vector = std::get<TwccStatusVectorChunk>(chunk);
    uint16_t c = 0;
    if (vector.symbol_size == 1) {
      if (vector.symbols.size() > 14) return RtpError{"transport-wide feedback: a one-bit vector holds 14 symbols"};
      c = 0x8000;
      for (size_t i = 0; i < vector.symbols.size(); ++i) {
        if (vector.symbols[i] > 1)
          return RtpError{"transport-wide feedback: a one-bit vector holds symbols 0 and 1 only"};
        // Places symbol 0 in bit 13, matching the parser. A vector with fewer than 14 symbols
        // leaves zeros in the low bits.
        c |= uint16_t(vector.symbols[i] << (13 - i));
      }
    } else if (vector.symbol_size == 2) {
      if (vector.symbols.size() > 7) return RtpError{"transport-wide feedback: a two-bit vector holds 7 symbols"};
      c = 0xC000;
      for (size_t i = 0; i < vector.symbols.size(); ++i) {
        if (vector.symbols[i] > 3) return RtpError{"transport-wide feedback: invalid status symbol"};
        c |= uint16_t(vector.symbols[i] << (2 * (6 - i)));
      }
    } else {
      return RtpError{"transport-wide feedback: status symbols are 1 or 2 bits"};
    }
    put_u16(out, c);
  }
  for (const auto& delta : p.recv_deltas) {
    // Back to wire steps; the range checks below apply to these, so a small delta reaches at most
    // 255 * 250 = 63750.
    const int64_t units = delta.delta_us / 250;
    if (delta.symbol == twcc_small_delta) {
      if (units < 0 || units > 255) return RtpError{"transport-wide feedback: small delta out of range"};
      put_u8(out, uint8_t(units));
    } else if (delta.symbol == twcc_large_delta) {
      if (units < -32768 || units > 32767) return RtpError{"transport-wide feedback: large delta out of range"};
      put_u16(out, uint16_t(int16_t(units)));
    } else {
      return RtpError{"transport-wide feedback: a delta belongs to symbol 1 or 2"};
    }
  }
  // Small deltas can leave an odd size. Counted padding lets parse_rtcp strip the filler, so it
  // does not reach the parser as delta bytes.
  return end_rtcp(out, start, true);
}

}  // namespace internal
}  // namespace rtc
