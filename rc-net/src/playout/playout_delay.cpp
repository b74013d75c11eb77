/*
 * Reads the wanted playout delay from the environment as "min,max" in milliseconds and packs it
 * into the three bytes of the RTP header extension. No value means the feature is off, while
 * unusable text falls back to the defaults.
 */
#include "rc-net/playout/playout_delay.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/text.h"

namespace rc_net {
namespace {

// An unsigned 32-bit decimal: an optional "+", then one or more digits and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is removed, so "++5" fails at the digit test. The sum is kept in 64 bits and
  // checked after each digit, so it cannot wrap: "4294967295" passes and "4294967296" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return std::uint32_t(value);
}

bool is_off(std::string_view text) {
  if (text.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(text[0]) == 'o' && lower(text[1]) == 'f' && lower(text[2]) == 'f';
}

// The extension counts in steps of 10 ms: 300 gives 30 and 301 gives 31. Adding in 64 bits avoids
// a wrap near the 32-bit limit, and 4095 is the largest value 12 bits hold.
std::uint32_t tens_rounded_up(std::uint32_t ms) {
  const std::uint64_t tens = (std::uint64_t(ms) + 9) / 10;
  return std::uint32_t(std::min<std::uint64_t>(tens, 4095));
}

}  // namespace

std::optional<PlayoutDelay> playout_delay_from_value(std::optional<std::string_view> raw) {
  const PlayoutDelay defaults{0, 300};
  if (!raw || !runtime::is_valid_utf8(*raw)) return defaults;
  if (is_off(runtime::trim_unicode(*raw))) return std::nullopt;

  const std::string_view value = *raw;
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) return defaults;
  const std::string_view second_and_rest = value.substr(comma + 1);
  const std::string_view first = value.substr(0, comma);
  // Text after a second comma is ignored, so "100, 400,x" gives 100 and 400.
  const std::string_view second = second_and_rest.substr(0, second_and_rest.find(','));
  const auto min_ms = parse_u32(runtime::trim_unicode(first));
  const auto max_ms = parse_u32(runtime::trim_unicode(second));
  if (!min_ms || !max_ms) return defaults;
  return PlayoutDelay{*min_ms, *max_ms};
}

std::optional<PlayoutDelay> playout_delay_from_env() {
  const char* raw = std::getenv("RC_PLAYOUT_DELAY");
  return playout_delay_from_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

std::array<std::uint8_t, 3> encode_playout_delay(PlayoutDelay delay) {
  const std::uint32_t min10 = tens_rounded_up(delay.min_ms);
  // The maximum is raised to the minimum when it is smaller. For 500 and 300 ms both become 50
  // (0x032), and the two 12-bit fields pack as 03 20 32.
  const std::uint32_t max10 = std::max(tens_rounded_up(delay.max_ms), min10);
  return {std::uint8_t(min10 >> 4), std::uint8_t((min10 & 0x0F) << 4 | max10 >> 8), std::uint8_t(max10 & 0xFF)};
}

}  // namespace rc_net
