/*
 * Splits a datagram into its RTCP packets and joins packets back into one buffer. On reading,
 * parse_rtcp checks the header, strips the padding and hands the body to parse_one, which picks a
 * parser by packet type and, for feedback, by format. On writing, marshal_rtcp visits each variant
 * and its marshal_packet overload brackets the body between begin_rtcp and end_rtcp. An error in
 * one packet fails the whole call in both directions.
 */
#include "rtc/rtcp_packet.h"

#include <string>

#include "internal/rtp_bytes.h"
#include "rtcp/rtcp_codec.h"

namespace rtc {
namespace internal {

using namespace rtp_bytes;

size_t begin_rtcp(std::vector<uint8_t>& out, uint8_t count, uint8_t packet_type) {
  const size_t start = out.size();
  // The top two bits hold version 2. The count is cut to five bits without an error, so writers
  // with a variable count check it before they call this.
  out.push_back(uint8_t(0x80 | (count & 0x1F)));
  out.push_back(packet_type);
  put_u16(out, 0);
  return start;
}

RtpResult<void> end_rtcp(std::vector<uint8_t>& out, size_t start, bool pad_with_count) {
  const size_t unpadded = out.size() - start;
  // The outer modulo turns 4 into 0 for a packet that is already aligned. With 9 bytes written,
  // pad is 3: counted padding adds 0, 0, 3 and the length field becomes 12 / 4 - 1 = 2.
  const size_t pad = (4 - unpadded % 4) % 4;
  if (pad && pad_with_count) {
    out.insert(out.end(), pad - 1, 0);
    // The last byte counts itself too, which is how parse_rtcp knows how much to remove.
    out.push_back(uint8_t(pad));
    out[start] |= 0x20;
  } else {
    out.insert(out.end(), pad, 0);
  }
  const size_t words = (out.size() - start) / 4 - 1;
  // The length field has 16 bits. On this error the bytes stay in the buffer, so the caller has to
  // discard it.
  if (words > 0xFFFF) return RtpError{"RTCP packet too long"};
  set_u16(out, start + 2, uint16_t(words));
  return {};
}

}  // namespace internal

namespace {

// Lifts the result of one parser into the common variant type, so that parse_one can return any of
// them.
template <class T>
RtpResult<RtcpPacket> wrap(RtpResult<T> r) {
  if (!r) return RtpError{r.error()};
  return RtcpPacket(std::move(r).value());
}

RtpResult<RtcpPacket> parse_one(uint8_t count, uint8_t packet_type, std::span<const uint8_t> body) {
  using namespace internal;
  switch (packet_type) {
    case rtcp_sender_report:
      return wrap(parse_sender_report(count, body));
    case rtcp_receiver_report:
      return wrap(parse_receiver_report(count, body));
    case rtcp_source_description:
      return wrap(parse_source_description(count, body));
    case rtcp_goodbye:
      return wrap(parse_goodbye(count, body));
    case rtcp_transport_feedback:
      if (count == 1) return wrap(parse_transport_layer_nack(body));
      if (count == 15) return wrap(parse_transport_layer_cc(body));
      break;
    case rtcp_payload_feedback:
      if (count == 1) return wrap(parse_picture_loss_indication(body));
      if (count == 4) return wrap(parse_full_intra_request(body));
      break;
    default:
      break;
  }
  // Unknown types and unknown feedback formats end up here and are kept with their raw body, so
  // they can be written out again instead of failing the datagram.
  return RtcpPacket(UnknownRtcp{packet_type, count, std::vector<uint8_t>(body.begin(), body.end())});
}

}  // namespace

RtpResult<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> data) {
  std::vector<RtcpPacket> packets;
  size_t at = 0;
  if (data.empty()) return RtpError{"empty RTCP packet"};
  while (at < data.size()) {
    if (data.size() - at < 4) return RtpError{"RTCP packet shorter than its header"};
    const uint8_t first = data[at];
    if ((first >> 6) != 2) return RtpError{"RTCP packet of version " + std::to_string(first >> 6)};
    // The field counts words after the first one, so 0 means a bare 4-byte header. The length is
    // therefore at least 4, which keeps the body size from wrapping and the loop moving forward.
    const size_t length = (size_t(internal::rtp_bytes::read_u16(data, at + 2)) + 1) * 4;
    if (length > data.size() - at) return RtpError{"RTCP packet longer than the datagram"};
    auto body = data.subspan(at + 4, length - 4);
    if (first & 0x20) {
      // An empty body has no count byte to read; it yields 0 and is refused below, as is a count
      // that reaches back into the header.
      const uint8_t pad = body.empty() ? 0 : body.back();
      if (pad == 0 || pad > body.size()) return RtpError{"RTCP packet with an invalid padding length"};
      body = body.first(body.size() - pad);
    }
    auto packet = parse_one(first & 0x1F, data[at + 1], body);
    if (!packet) return RtpError{packet.error()};
    packets.push_back(std::move(packet).value());
    at += length;
  }
  return packets;
}

RtpResult<std::vector<uint8_t>> marshal_rtcp(const std::vector<RtcpPacket>& packets) {
  std::vector<uint8_t> out;
  for (const auto& packet : packets) {
    auto ok = std::visit([&](const auto& p) { return internal::marshal_packet(p, out); }, packet);
    // The partly filled buffer is dropped here, so the writers need not undo what they appended
    // before failing.
    if (!ok) return RtpError{ok.error()};
  }
  return out;
}

std::vector<uint32_t> destination_ssrcs(const RtcpPacket& packet) {
  struct Visitor {
    std::vector<uint32_t> operator()(const SenderReport& p) const {
      // The sender's own SSRC comes first, ahead of those it reports on; a receiver report lists
      // just the latter.
      std::vector<uint32_t> out{p.ssrc};
      for (const auto& r : p.reports) out.push_back(r.ssrc);
      return out;
    }
    std::vector<uint32_t> operator()(const ReceiverReport& p) const {
      std::vector<uint32_t> out;
      for (const auto& r : p.reports) out.push_back(r.ssrc);
      return out;
    }
    std::vector<uint32_t> operator()(const SourceDescription& p) const {
      std::vector<uint32_t> out;
      for (const auto& c : p.chunks) out.push_back(c.source);
      return out;
    }
    std::vector<uint32_t> operator()(const Goodbye& p) const { return p.sources; }
    std::vector<uint32_t> operator()(const PictureLossIndication& p) const { return {p.media_ssrc}; }
    std::vector<uint32_t> operator()(const FullIntraRequest& p) const {
      std::vector<uint32_t> out;
      for (const auto& e : p.entries) out.push_back(e.ssrc);
      return out;
    }
    std::vector<uint32_t> operator()(const TransportLayerNack& p) const { return {p.media_ssrc}; }
    std::vector<uint32_t> operator()(const TransportLayerCc& p) const { return {p.media_ssrc}; }
    std::vector<uint32_t> operator()(const UnknownRtcp&) const { return {}; }
  };
  return std::visit(Visitor{}, packet);
}

}  // namespace rtc
