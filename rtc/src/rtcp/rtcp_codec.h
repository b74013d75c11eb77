#pragma once
// Reading and writing of each RTCP packet kind; rtcp_packet.cpp dispatches to these.
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtcp_packet.h"

namespace rtc::internal {

// Writes a header with a zero length and returns where the packet starts.
size_t begin_rtcp(std::vector<uint8_t>& out, uint8_t count, uint8_t packet_type);
// Pads the packet to whole words (with the P bit and a count byte when pad_with_count is true, with plain
// zero bytes otherwise) and fills in its length.
RtpResult<void> end_rtcp(std::vector<uint8_t>& out, size_t start, bool pad_with_count);

// Each parse gets the header's count or format field and the body after the header, padding removed.
RtpResult<SenderReport> parse_sender_report(uint8_t count, std::span<const uint8_t> body);
RtpResult<ReceiverReport> parse_receiver_report(uint8_t count, std::span<const uint8_t> body);
RtpResult<SourceDescription> parse_source_description(uint8_t count, std::span<const uint8_t> body);
RtpResult<Goodbye> parse_goodbye(uint8_t count, std::span<const uint8_t> body);
RtpResult<PictureLossIndication> parse_picture_loss_indication(std::span<const uint8_t> body);
RtpResult<FullIntraRequest> parse_full_intra_request(std::span<const uint8_t> body);
RtpResult<TransportLayerNack> parse_transport_layer_nack(std::span<const uint8_t> body);
RtpResult<TransportLayerCc> parse_transport_layer_cc(std::span<const uint8_t> body);

RtpResult<void> marshal_packet(const SenderReport& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const ReceiverReport& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const SourceDescription& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const Goodbye& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const PictureLossIndication& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const FullIntraRequest& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const TransportLayerNack& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const TransportLayerCc& p, std::vector<uint8_t>& out);
RtpResult<void> marshal_packet(const UnknownRtcp& p, std::vector<uint8_t>& out);

}  // namespace rtc::internal
