#pragma once
// What travels with an outgoing RTP packet to the connection's pacer, which sits between the
// interceptor chain and SRTP: whether it is a retransmission (those leave before new media), and
// who wants to know when it actually left.
#include <chrono>
#include <functional>
#include <optional>

#include "rtc/interceptor_io.h"

namespace rtc {

// Attribute key: present (any value) on packets the NACK responder sends again.
inline constexpr const char* retransmission_attribute = "rtc.retransmission";

// Attribute key: a DepartureHook. The pacer calls it once, with the moment the packet was handed to
// the transport, or with nothing when the packet was dropped from the queue unsent.
inline constexpr const char* departure_attribute = "rtc.departure";
using DepartureHook = std::function<void(std::optional<std::chrono::steady_clock::time_point>)>;

inline bool is_retransmission(const Attributes& attributes) {
  return attributes.get(retransmission_attribute) != nullptr;
}

}  // namespace rtc
