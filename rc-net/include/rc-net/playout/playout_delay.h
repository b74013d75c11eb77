// The playout delay the host asks the viewer's receiver for, from RC_PLAYOUT_DELAY ("min,max" in ms,
// or "off"), and its three-byte header-extension payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rc_net {

struct PlayoutDelay {
  std::uint32_t min_ms = 0;
  std::uint32_t max_ms = 300;
  friend bool operator==(const PlayoutDelay&, const PlayoutDelay&) = default;
};

// The delay for a raw value of RC_PLAYOUT_DELAY (empty when unset): none for "off" in any case with
// blanks around it; "min,max" (further pieces ignored); the defaults 0 and 300 for anything else.
std::optional<PlayoutDelay> playout_delay_from_value(std::optional<std::string_view> raw);

// Reads RC_PLAYOUT_DELAY now.
std::optional<PlayoutDelay> playout_delay_from_env();

// Both delays in units of 10 ms rounded up, at most 4,095, the maximum raised to the minimum; 12 bits
// each, the minimum first, most significant bit first.
std::array<std::uint8_t, 3> encode_playout_delay(PlayoutDelay delay);

}  // namespace rc_net
