/*
 * Converts lists of lost sequence numbers to and from the compact pairs a NACK carries, and reads
 * and writes the bodies of three RTCP feedback packets. The parsers receive a body whose header
 * and padding are already gone, while the writers open the packet with begin_rtcp and let end_rtcp
 * fill in the length. The number a writer gives begin_rtcp is the format by which parse_one later
 * picks the parser, so the two must agree.
 */
#include "rtc/rtcp_feedback.h"

#include "internal/rtp_bytes.h"
#include "rtcp/rtcp_codec.h"

namespace rtc {

std::vector<NackPair> nack_pairs_from_sequence_numbers(const std::vector<uint16_t>& sequence_numbers) {
  std::vector<NackPair> pairs;
  for (uint16_t seq : sequence_numbers) {
    if (!pairs.empty()) {
      // The cast back to 16 bits keeps the distance right across wrap-around: 1 after 65535 gives
      // 2. A number just behind the pair's first one gives a huge distance and so starts a new
      // pair.
      const uint16_t offset = uint16_t(seq - pairs.back().packet_id);
      if (offset == 0) continue;
      if (offset <= 16) {
        // Bit 0 stands for packet_id + 1, so 10, 11, 13 become packet_id 10 with mask 5, and 27
        // would need a new pair.
        pairs.back().lost_packets |= uint16_t(1u << (offset - 1));
        continue;
      }
    }
    pairs.push_back({seq, 0});
  }
  return pairs;
}

std::vector<uint16_t> sequence_numbers_from_nack_pairs(const std::vector<NackPair>& pairs) {
  std::vector<uint16_t> out;
  for (const auto& pair : pairs) {
    out.push_back(pair.packet_id);
    for (unsigned i = 0; i < 16; ++i)
      if (pair.lost_packets & (1u << i)) out.push_back(uint16_t(pair.packet_id + i + 1));
  }
  return out;
}

namespace internal {

using namespace rtp_bytes;

RtpResult<PictureLossIndication> parse_picture_loss_indication(std::span<const uint8_t> body) {
  if (body.size() < 8) return RtpError{"RTCP picture loss indication too short"};
  return PictureLossIndication{read_u32(body, 0), read_u32(body, 4)};
}

RtpResult<FullIntraRequest> parse_full_intra_request(std::span<const uint8_t> body) {
  // Entries of 8 bytes follow the two SSRCs, so a body of exactly 8 bytes is accepted with no
  // entries.
  if (body.size() < 8 || (body.size() - 8) % 8) return RtpError{"RTCP full intra request of a wrong length"};
  FullIntraRequest p{read_u32(body, 0), read_u32(body, 4), {}};
  for (size_t at = 8; at < body.size(); at += 8) p.entries.push_back({read_u32(body, at), body[at + 4]});
  return p;
}

RtpResult<TransportLayerNack> parse_transport_layer_nack(std::span<const uint8_t> body) {
  if (body.size() < 8 || (body.size() - 8) % 4) return RtpError{"RTCP NACK of a wrong length"};
  TransportLayerNack p{read_u32(body, 0), read_u32(body, 4), {}};
  for (size_t at = 8; at < body.size(); at += 4) p.nacks.push_back({read_u16(body, at), read_u16(body, at + 2)});
  return p;
}

RtpResult<void> marshal_packet(const PictureLossIndication& p, std::vector<uint8_t>& out) {
  const size_t start = begin_rtcp(out, 1, rtcp_payload_feedback);
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const FullIntraRequest& p, std::vector<uint8_t>& out) {
  const size_t start = begin_rtcp(out, 4, rtcp_payload_feedback);
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  for (const auto& e : p.entries) {
    put_u32(out, e.ssrc);
    put_u8(out, e.sequence_number);
    // Three zero bytes fill the entry up to the 8 bytes the parser steps by.
    put_u24(out, 0);
  }
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const TransportLayerNack& p, std::vector<uint8_t>& out) {
  const size_t start = begin_rtcp(out, 1, rtcp_transport_feedback);
  put_u32(out, p.sender_ssrc);
  put_u32(out, p.media_ssrc);
  for (const auto& n : p.nacks) {
    put_u16(out, n.packet_id);
    put_u16(out, n.lost_packets);
  }
  return end_rtcp(out, start, false);
}

}  // namespace internal
}  // namespace rtc
