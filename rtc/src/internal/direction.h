#pragma once
// Directions of m-lines and header extensions (RFC 3264, RFC 8285): what each end sends and receives.
#include <optional>
#include <string_view>

#include "rtc/media_engine.h"

namespace rtc::internal {

inline bool sends(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::sendrecv || d == RtpTransceiverDirection::sendonly;
}
inline bool receives(RtpTransceiverDirection d) {
  return d == RtpTransceiverDirection::sendrecv || d == RtpTransceiverDirection::recvonly;
}

inline RtpTransceiverDirection direction_from(bool send, bool receive) {
  if (send) return receive ? RtpTransceiverDirection::sendrecv : RtpTransceiverDirection::sendonly;
  return receive ? RtpTransceiverDirection::recvonly : RtpTransceiverDirection::inactive;
}

// The same direction as the other end sees it: what one sends, the other receives.
inline RtpTransceiverDirection reversed(RtpTransceiverDirection d) { return direction_from(receives(d), sends(d)); }

// What both allow.
inline RtpTransceiverDirection common(RtpTransceiverDirection a, RtpTransceiverDirection b) {
  return direction_from(sends(a) && sends(b), receives(a) && receives(b));
}

// "sendrecv", "sendonly", "recvonly" or "inactive"; nothing for any other text.
inline std::optional<RtpTransceiverDirection> parse_direction(std::string_view text) {
  for (auto d : {RtpTransceiverDirection::sendrecv, RtpTransceiverDirection::sendonly,
                 RtpTransceiverDirection::recvonly, RtpTransceiverDirection::inactive})
    if (text == to_string(d)) return d;
  return std::nullopt;
}

}  // namespace rtc::internal
