/*
 * Converts RTP packets between wire bytes and an RtpPacket, and finds or sets header extension
 * elements by id. parse_rtp walks the bytes with one offset, checks the length before each read
 * and leaves the element syntax to parse_extension_block. marshal_rtp writes the same layout back
 * and uses marshal_size for its reservation. The extension profile decides how elements are
 * treated, so set_extension settles it before storing anything.
 */
#include "rtc/rtp_packet.h"

#include <algorithm>
#include <string>

#include "internal/rtp_bytes.h"
#include "rtp/header_extension_block.h"

namespace rtc {

using internal::rtp_bytes::put_u16;
using internal::rtp_bytes::put_u32;
using internal::rtp_bytes::read_u16;
using internal::rtp_bytes::read_u32;

namespace {
constexpr size_t fixed_header_size = 12;
}

// An element that is present without bytes gives an empty span, not nullopt. The span points into
// this header's storage, so it dangles once that element is changed or removed.
std::optional<std::span<const uint8_t>> RtpHeader::get_extension(uint8_t id) const {
  if (extension_profile != one_byte_extension_profile && !is_two_byte_profile(extension_profile)) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  return std::nullopt;
}

RtpResult<void> RtpHeader::set_extension(uint8_t id, std::span<const uint8_t> payload) {
  uint16_t profile = extension_profile;
  // Only a header without elements chooses a form; one that holds the raw block of another profile
  // (0 among them) keeps it and refuses the element below.
  if (extensions.empty()) {
    const bool fits_one_byte = id >= 1 && id <= 14 && !payload.empty() && payload.size() <= 16;
    // Id 5 with 3 bytes takes the one-byte form; id 20 or an empty payload takes the two-byte
    // form. Id 0 also lands there and is refused below.
    profile = fits_one_byte ? one_byte_extension_profile : two_byte_extension_profile;
  }
  if (profile == one_byte_extension_profile) {
    if (id < 1 || id > 14)
      return RtpError{"header extension id " + std::to_string(id) +
                      " cannot be carried in the one-byte form (ids 1 to 14)"};
    if (payload.empty() || payload.size() > 16)
      return RtpError{"a one-byte header extension carries 1 to 16 bytes, not " + std::to_string(payload.size())};
  } else if (is_two_byte_profile(profile)) {
    if (id < 1) return RtpError{"header extension id 0 is reserved"};
    if (payload.size() > 255)
      return RtpError{"a two-byte header extension carries at most 255 bytes, not " + std::to_string(payload.size())};
  } else {
    return RtpError{"cannot set a header extension in a block of profile " + std::to_string(profile)};
  }
  // Nothing is written before this point, so a refused call leaves the header as it was.
  extension_profile = profile;
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return {};
    }
  }
  extensions.push_back({id, std::vector<uint8_t>(payload.begin(), payload.end())});
  return {};
}

size_t RtpHeader::marshal_size() const {
  size_t n = fixed_header_size + 4 * csrc.size();
  // Must stay the same condition as in marshal_rtp, or the size and the written bytes disagree.
  if (extension_profile != 0 && !extensions.empty())
    n += 4 + internal::extension_block_size(extension_profile, extensions);
  return n;
}

RtpResult<RtpPacket> parse_rtp(std::span<const uint8_t> d) {
  if (d.size() < fixed_header_size) return RtpError{"RTP packet shorter than its fixed header"};
  if ((d[0] >> 6) != 2) return RtpError{"RTP packet of version " + std::to_string(d[0] >> 6)};
  RtpPacket p;
  const bool padding = d[0] & 0x20;
  const bool extension = d[0] & 0x10;
  const size_t csrc_count = d[0] & 0x0F;
  p.header.marker = d[1] & 0x80;
  p.header.payload_type = d[1] & 0x7F;
  p.header.sequence_number = read_u16(d, 2);
  p.header.timestamp = read_u32(d, 4);
  p.header.ssrc = read_u32(d, 8);
  size_t at = fixed_header_size;
  if (d.size() < at + 4 * csrc_count) return RtpError{"RTP packet shorter than its CSRC list"};
  for (size_t i = 0; i < csrc_count; ++i, at += 4) p.header.csrc.push_back(read_u32(d, at));
  if (extension) {
    if (d.size() < at + 4) return RtpError{"RTP packet shorter than its header extension"};
    p.header.extension_profile = read_u16(d, at);
    // The length counts 32-bit words after this 4-byte prefix: 2 means 8 bytes of elements.
    const size_t words = read_u16(d, at + 2);
    at += 4;
    if (d.size() < at + 4 * words) return RtpError{"RTP packet shorter than its header extension"};
    auto elements = internal::parse_extension_block(p.header.extension_profile, d.subspan(at, 4 * words));
    if (!elements) return RtpError{elements.error()};
    p.header.extensions = std::move(elements).value();
    at += 4 * words;
  }
  size_t end = d.size();
  if (padding) {
    const uint8_t count = d.back();
    // The count includes its own byte, so 0 is invalid. With 20 bytes and at = 12, a count of 4
    // leaves 4 payload bytes, and one above 8 would reach into the header.
    if (count == 0 || count > end - at) return RtpError{"RTP packet with an invalid padding length"};
    p.padding_size = count;
    end -= count;
  }
  p.payload.assign(d.begin() + at, d.begin() + end);
  return p;
}

RtpResult<std::vector<uint8_t>> marshal_rtp(const RtpPacket& p) {
  const RtpHeader& h = p.header;
  // The count shares its byte with the flags: 16 would set the extension bit.
  if (h.csrc.size() > 15) return RtpError{"an RTP header carries at most 15 CSRCs"};
  if (h.payload_type > 127) return RtpError{"RTP payload type above 127"};
  // A profile without elements writes no extension at all.
  const bool extension = h.extension_profile != 0 && !h.extensions.empty();
  std::vector<uint8_t> out;
  out.reserve(h.marshal_size() + p.payload.size() + p.padding_size);
  out.push_back(uint8_t(0x80 | (p.padding_size ? 0x20 : 0) | (extension ? 0x10 : 0) | h.csrc.size()));
  out.push_back(uint8_t((h.marker ? 0x80 : 0) | h.payload_type));
  put_u16(out, h.sequence_number);
  put_u32(out, h.timestamp);
  put_u32(out, h.ssrc);
  for (uint32_t c : h.csrc) put_u32(out, c);
  if (extension) {
    put_u16(out, h.extension_profile);
    const size_t length_at = out.size();
    put_u16(out, 0);
    if (auto ok = internal::marshal_extension_block(h.extension_profile, h.extensions, out); !ok) return RtpError{ok.error()};
    // The length is filled in once the block is written. With length_at = 14 and an 8-byte block,
    // out holds 24 bytes and (24 - 14 - 2) / 4 gives 2.
    const size_t words = (out.size() - length_at - 2) / 4;
    if (words > 0xFFFF) return RtpError{"RTP header extension block too long"};
    internal::rtp_bytes::set_u16(out, length_at, uint16_t(words));
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  if (p.padding_size) {
    // A padding_size of 4 becomes three zero bytes and a final 4.
    out.insert(out.end(), p.padding_size - 1u, 0);
    out.push_back(p.padding_size);
  }
  return out;
}

}  // namespace rtc
