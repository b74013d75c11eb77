#pragma once
// RTCP packets: one typed value per member of a compound packet, parsed and built.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "rtc/rtcp_feedback.h"
#include "rtc/rtcp_reports.h"
#include "rtc/rtcp_twcc.h"
#include "rtc/rtp_result.h"

namespace rtc {

// A packet of a type or format this stack does not read, kept so that it can be passed on.
struct UnknownRtcp {
  uint8_t packet_type = 0;
  uint8_t count = 0;          // the 5-bit count or format field
  std::vector<uint8_t> body;  // everything after the 4-byte header, padding removed
  friend bool operator==(const UnknownRtcp&, const UnknownRtcp&) = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, PictureLossIndication,
                                FullIntraRequest, TransportLayerNack, TransportLayerCc, UnknownRtcp>;

inline constexpr uint8_t rtcp_sender_report = 200;
inline constexpr uint8_t rtcp_receiver_report = 201;
inline constexpr uint8_t rtcp_source_description = 202;
inline constexpr uint8_t rtcp_goodbye = 203;
inline constexpr uint8_t rtcp_transport_feedback = 205;  // RTPFB
inline constexpr uint8_t rtcp_payload_feedback = 206;    // PSFB

// Every member of a compound packet, in order. A malformed member fails the whole packet.
RtpResult<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> data);

// One compound packet of the given members, in order.
RtpResult<std::vector<uint8_t>> marshal_rtcp(const std::vector<RtcpPacket>& packets);

// The SSRCs a packet is about (the media source of feedback, the sources a report covers), so that it
// can be handed to the sender or receiver of those streams.
std::vector<uint32_t> destination_ssrcs(const RtcpPacket& packet);

// With RTP and RTCP on one transport (RFC 5761): true when the second byte is an RTCP packet type.
inline bool is_rtcp_packet(std::span<const uint8_t> data) {
  return data.size() >= 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace rtc
