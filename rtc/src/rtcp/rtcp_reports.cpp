/*
 * Reads and writes sender and receiver reports, source descriptions and goodbyes, and writes
 * packets kept as unknown. The parsers trust the header's count for the number of entries but test
 * the body size before reading them. The writers derive that count from the lists, so they first
 * refuse lists too long for its five bits. Both report kinds share the helpers for the reception
 * reports and the extensions behind them. A writer that fails midway leaves its bytes in the
 * buffer, which marshal_rtcp then discards.
 */
#include <string>

#include "internal/rtp_bytes.h"
#include "rtcp/rtcp_codec.h"

namespace rtc::internal {

using namespace rtp_bytes;
namespace {

// Two 32-bit halves of loss data follow the SSRC at the start, then four more 32-bit fields, which
// read_reception_report and put_reception_reports must lay out alike.
constexpr size_t reception_report_size = 24;

// The caller must have made sure that 24 bytes are present from the given offset, since nothing is
// checked here.
ReceptionReport read_reception_report(std::span<const uint8_t> d, size_t at) {
  ReceptionReport r;
  r.ssrc = read_u32(d, at);
  r.fraction_lost = d[at + 4];
  r.total_lost = read_u24(d, at + 5);
  r.last_sequence_number = read_u32(d, at + 8);
  r.jitter = read_u32(d, at + 12);
  r.last_sender_report = read_u32(d, at + 16);
  r.delay = read_u32(d, at + 20);
  return r;
}

RtpResult<void> put_reception_reports(const std::vector<ReceptionReport>& reports, std::vector<uint8_t>& out) {
  for (const auto& r : reports) {
    // The field is 24 bits wide on the wire, so a larger total is refused instead of losing its
    // top byte.
    if (r.total_lost > 0xFFFFFF) return RtpError{"RTCP reception report: total lost above 24 bits"};
    put_u32(out, r.ssrc);
    put_u8(out, r.fraction_lost);
    put_u24(out, r.total_lost);
    put_u32(out, r.last_sequence_number);
    put_u32(out, r.jitter);
    put_u32(out, r.last_sender_report);
    put_u32(out, r.delay);
  }
  return {};
}

RtpResult<void> check_report_count(size_t n) {
  // The count field in the header has five bits, and begin_rtcp would mask 32 down to 0.
  if (n > 31) return RtpError{"an RTCP report carries at most 31 reception reports"};
  return {};
}

// What follows the reception reports. A padded packet can leave a tail that is not whole words;
// the writer cannot carry that, so the reader refuses it rather than accept what it cannot repeat.
RtpResult<std::vector<uint8_t>> read_profile_extensions(std::span<const uint8_t> body, size_t at) {
  // Both callers have already checked the fixed part and the reports against the body size, so the
  // offset cannot lie past the end and the subtraction cannot wrap. An offset right at the end
  // gives an empty result.
  if ((body.size() - at) % 4) return RtpError{"RTCP profile extensions must fill whole words"};
  return std::vector<uint8_t>(body.begin() + at, body.end());
}

}  // namespace

RtpResult<SenderReport> parse_sender_report(uint8_t count, std::span<const uint8_t> body) {
  // One check covers the sender information and all reports: two reports need 24 + 2 * 24 = 72
  // bytes. The unchecked reads below depend on it.
  if (body.size() < 24 + count * reception_report_size) return RtpError{"RTCP sender report too short"};
  SenderReport p;
  p.ssrc = read_u32(body, 0);
  p.ntp_time = read_u64(body, 4);
  p.rtp_time = read_u32(body, 12);
  p.packet_count = read_u32(body, 16);
  p.octet_count = read_u32(body, 20);
  size_t at = 24;
  for (uint8_t i = 0; i < count; ++i, at += reception_report_size) p.reports.push_back(read_reception_report(body, at));
  auto extensions = read_profile_extensions(body, at);
  if (!extensions) return RtpError{extensions.error()};
  p.profile_extensions = std::move(extensions).value();
  return p;
}

RtpResult<ReceiverReport> parse_receiver_report(uint8_t count, std::span<const uint8_t> body) {
  // The fixed part is just the reporter's SSRC here, so a count of 0 needs 4 bytes.
  if (body.size() < 4 + count * reception_report_size) return RtpError{"RTCP receiver report too short"};
  ReceiverReport p;
  p.ssrc = read_u32(body, 0);
  size_t at = 4;
  for (uint8_t i = 0; i < count; ++i, at += reception_report_size) p.reports.push_back(read_reception_report(body, at));
  auto extensions = read_profile_extensions(body, at);
  if (!extensions) return RtpError{extensions.error()};
  p.profile_extensions = std::move(extensions).value();
  return p;
}

RtpResult<SourceDescription> parse_source_description(uint8_t count, std::span<const uint8_t> body) {
  SourceDescription p;
  size_t at = 0;
  for (uint8_t c = 0; c < count; ++c) {
    const size_t chunk_start = at;
    // This also catches an offset that the rounding at the end of the previous chunk has moved
    // past the body.
    if (body.size() < at + 4) return RtpError{"RTCP source description too short"};
    SdesChunk chunk;
    chunk.source = read_u32(body, at);
    at += 4;
    for (;;) {
      if (at >= body.size()) return RtpError{"RTCP source description chunk without its end"};
      const uint8_t type = body[at];
      // Type 0 ends the item list and has no length byte, so it is handled before the length is
      // read.
      if (type == 0) {
        ++at;
        break;
      }
      if (at + 2 > body.size()) return RtpError{"RTCP source description item too short"};
      const size_t len = body[at + 1];
      // The item's length excludes its type and length bytes: an item with 5 bytes of text takes
      // up 7.
      if (at + 2 + len > body.size()) return RtpError{"RTCP source description item too short"};
      chunk.items.push_back({type, std::string(body.begin() + at + 2, body.begin() + at + 2 + len)});
      at += 2 + len;
    }
    // The rounding counts from the chunk's start: an SSRC, one item with 5 bytes of text and the
    // end byte make 12, which stays 12, while 6 bytes of text make 13, which becomes 16.
    at = chunk_start + (at - chunk_start + 3) / 4 * 4;  // each chunk ends on a word boundary
    p.chunks.push_back(std::move(chunk));
  }
  return p;
}

RtpResult<Goodbye> parse_goodbye(uint8_t count, std::span<const uint8_t> body) {
  if (body.size() < 4u * count) return RtpError{"RTCP goodbye too short"};
  Goodbye p;
  for (uint8_t i = 0; i < count; ++i) p.sources.push_back(read_u32(body, 4u * i));
  const size_t at = 4u * count;
  // The reason is optional, and leftover bytes are the sign that there is one. Its first byte is
  // the length, so zeros that fill the last word are not taken into the text.
  if (at < body.size()) {
    const size_t len = body[at];
    if (at + 1 + len > body.size()) return RtpError{"RTCP goodbye reason too short"};
    p.reason.assign(body.begin() + at + 1, body.begin() + at + 1 + len);
  }
  return p;
}

RtpResult<void> marshal_packet(const SenderReport& p, std::vector<uint8_t>& out) {
  // Both checks run before begin_rtcp, so these errors leave the buffer untouched.
  if (auto ok = check_report_count(p.reports.size()); !ok) return ok;
  if (p.profile_extensions.size() % 4) return RtpError{"RTCP profile extensions must fill whole words"};
  const size_t start = begin_rtcp(out, uint8_t(p.reports.size()), rtcp_sender_report);
  put_u32(out, p.ssrc);
  put_u64(out, p.ntp_time);
  put_u32(out, p.rtp_time);
  put_u32(out, p.packet_count);
  put_u32(out, p.octet_count);
  if (auto ok = put_reception_reports(p.reports, out); !ok) return ok;
  out.insert(out.end(), p.profile_extensions.begin(), p.profile_extensions.end());
  // Everything written so far fills whole words, so no padding is added and this call just sets
  // the length.
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const ReceiverReport& p, std::vector<uint8_t>& out) {
  if (auto ok = check_report_count(p.reports.size()); !ok) return ok;
  if (p.profile_extensions.size() % 4) return RtpError{"RTCP profile extensions must fill whole words"};
  const size_t start = begin_rtcp(out, uint8_t(p.reports.size()), rtcp_receiver_report);
  put_u32(out, p.ssrc);
  if (auto ok = put_reception_reports(p.reports, out); !ok) return ok;
  out.insert(out.end(), p.profile_extensions.begin(), p.profile_extensions.end());
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const SourceDescription& p, std::vector<uint8_t>& out) {
  if (p.chunks.size() > 31) return RtpError{"an RTCP source description carries at most 31 chunks"};
  const size_t start = begin_rtcp(out, uint8_t(p.chunks.size()), rtcp_source_description);
  for (const auto& chunk : p.chunks) {
    const size_t chunk_start = out.size();
    put_u32(out, chunk.source);
    for (const auto& item : chunk.items) {
      // A reader would take type 0 as the end of the chunk and misread what follows.
      if (item.type == 0) return RtpError{"RTCP source description item of type 0"};
      // The length has to fit in one byte.
      if (item.text.size() > 255) return RtpError{"RTCP source description item longer than 255 bytes"};
      put_u8(out, item.type);
      put_u8(out, uint8_t(item.text.size()));
      out.insert(out.end(), item.text.begin(), item.text.end());
    }
    // The end item, then null bytes to the next word boundary.
    do out.push_back(0);
    while ((out.size() - chunk_start) % 4 != 0);
  }
  // The chunks have aligned themselves already, so nothing is padded here.
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const Goodbye& p, std::vector<uint8_t>& out) {
  if (p.sources.size() > 31) return RtpError{"an RTCP goodbye carries at most 31 sources"};
  if (p.reason.size() > 255) return RtpError{"RTCP goodbye reason longer than 255 bytes"};
  const size_t start = begin_rtcp(out, uint8_t(p.sources.size()), rtcp_goodbye);
  for (uint32_t s : p.sources) put_u32(out, s);
  // An empty reason is left out altogether, length byte included; the parser gives an empty string
  // for that as well.
  if (!p.reason.empty()) {
    put_u8(out, uint8_t(p.reason.size()));
    out.insert(out.end(), p.reason.begin(), p.reason.end());
  }
  // Plain zeros may follow the reason without a padding count, because the parser stops at the
  // reason's own length. A reason of 5 bytes takes 6 with its length and gets two zeros.
  return end_rtcp(out, start, false);
}

RtpResult<void> marshal_packet(const UnknownRtcp& p, std::vector<uint8_t>& out) {
  const size_t start = begin_rtcp(out, p.count, p.packet_type);
  out.insert(out.end(), p.body.begin(), p.body.end());
  // The body is passed on as it came: one that is not whole words (its padding was removed when it
  // was read) is padded with the P bit and a count, so that the zeros do not become part of it.
  return end_rtcp(out, start, true);
}

}  // namespace rtc::internal
