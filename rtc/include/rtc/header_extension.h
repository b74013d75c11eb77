#pragma once
// RTP header extensions (RFC 8285): the two element forms and the extension URIs this stack knows.
#include <cstdint>
#include <string_view>
#include <vector>

namespace rtc {

// The profile field of the extension block. The two-byte form's low four bits are application bits.
inline constexpr uint16_t one_byte_extension_profile = 0xBEDE;
inline constexpr uint16_t two_byte_extension_profile = 0x1000;

inline bool is_two_byte_profile(uint16_t profile) { return (profile & 0xFFF0) == two_byte_extension_profile; }

// One element of the extension block. For a block of another profile (neither form), the whole block
// is kept as one element with id 0 and can only be passed on.
struct HeaderExtension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

inline constexpr std::string_view transport_cc_extension_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view playout_delay_extension_uri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

}  // namespace rtc
