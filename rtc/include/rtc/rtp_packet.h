#pragma once
// RTP packets (RFC 3550): parse and build, with header extensions read and set by id.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/header_extension.h"
#include "rtc/rtp_result.h"

namespace rtc {

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // 0 while the packet has no extension block.
  uint16_t extension_profile = 0;
  std::vector<HeaderExtension> extensions;

  // The payload of the element with this id, if the block is of the one- or two-byte form and holds one.
  std::optional<std::span<const uint8_t>> get_extension(uint8_t id) const;

  // Sets or replaces the element with this id. A header without extensions takes the one-byte form when it
  // can carry the element (id 1..14, 1..16 bytes), else the two-byte form (id 1..255, 0..255 bytes). A
  // header that already has a form keeps it; an element that form cannot carry is refused and the header
  // is left unchanged.
  RtpResult<void> set_extension(uint8_t id, std::span<const uint8_t> payload);

  // Bytes of the fixed header, the CSRC list and the extension block.
  size_t marshal_size() const;

  friend bool operator==(const RtpHeader&, const RtpHeader&) = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;
  // Bytes of padding after the payload (the P bit is set when nonzero); the last of them holds the count.
  uint8_t padding_size = 0;

  friend bool operator==(const RtpPacket&, const RtpPacket&) = default;
};

RtpResult<RtpPacket> parse_rtp(std::span<const uint8_t> data);
RtpResult<std::vector<uint8_t>> marshal_rtp(const RtpPacket& packet);

}  // namespace rtc
