// Arrival groups and the delay variation between them.
#include "desktop/ratectl/arrival_groups.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kelvora::ratectl {
namespace {

constexpr std::int64_t kGroupSpanUs = 5000;
constexpr std::int64_t kMaxDelayStepUs = 2'000'000;

std::int64_t signed_us(std::uint64_t us) {
  return us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(us);
}

// The delay variation between the current group and the one before it, if both are there and
// the step is plausible.
std::optional<double> group_delay(const GccState& s) {
  if (!s.prev_group) return std::nullopt;
  const std::int64_t arrival_diff = s.group->last_arrival_us - s.prev_group->last_arrival_us;
  const std::int64_t send_diff = s.group->last_send_us - s.prev_group->last_send_us;
  const std::int64_t d = arrival_diff - send_diff;
  if (arrival_diff < 0 || std::llabs(d) >= kMaxDelayStepUs) return std::nullopt;
  return static_cast<double>(d) / 1000.0;
}

}  // namespace

std::optional<double> group_packet(GccState& s, const TwccResult& r) {
  const std::int64_t send = signed_us(r.send_us);
  if (!s.group) {
    s.group = PacketGroup{send, send, r.arrival_us};
    return std::nullopt;
  }
  if (std::max<std::int64_t>(send - s.group->first_send_us, 0) <= kGroupSpanUs) {
    s.group->last_send_us = std::max(s.group->last_send_us, send);
    s.group->last_arrival_us = std::max(s.group->last_arrival_us, r.arrival_us);
    return std::nullopt;
  }
  const std::optional<double> delay = group_delay(s);
  s.prev_group = s.group;
  s.group = PacketGroup{send, send, r.arrival_us};
  return delay;
}

}  // namespace kelvora::ratectl
