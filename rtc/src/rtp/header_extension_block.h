#pragma once
// The extension block of an RTP header: its elements read from and written to the wire.
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/header_extension.h"
#include "rtc/rtp_result.h"

namespace rtc::internal {

// Reads the elements of a block (without its 4-byte profile and length word).
RtpResult<std::vector<HeaderExtension>> parse_extension_block(uint16_t profile, std::span<const uint8_t> block);

// Writes the elements padded to whole 32-bit words (without the profile and length word).
RtpResult<void> marshal_extension_block(uint16_t profile, const std::vector<HeaderExtension>& elements,
                                        std::vector<uint8_t>& out);

// Bytes the elements take on the wire, padding included.
size_t extension_block_size(uint16_t profile, const std::vector<HeaderExtension>& elements);

}  // namespace rtc::internal
