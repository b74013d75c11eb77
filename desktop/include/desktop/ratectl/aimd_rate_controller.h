// The AIMD rate controller: from the detector's state, the target rises multiplicatively
// (8 % a second) or, near the estimated link capacity, additively (400 kbit/s a second), bounded
// by 1.5 times the received rate; it is cut once per overuse episode to 85 % of the received
// rate, and held on underuse and for 3 s after a loss cut.
#pragma once

#include <cstdint>
#include <string_view>

#include <desktop/ratectl/gcc_state.h>

namespace kelvora::ratectl {

// Float to signed 32-bit by truncation: 0 for a value that is not a number, the nearest bound
// for one outside the range.
std::int32_t to_int32(double v);

// 600 when v < 600, else min(v, max(cap_kbps, 600)).
std::int32_t gcc_clamp(std::int32_t v, std::int32_t cap_kbps);

// Folds one capacity measurement (kbit/s) into the estimate.
void capacity_update(GccState& state, double x_kbps);

// A loss cut keeps increases off for this long.
inline constexpr std::uint64_t kLossHolddownMs = 3000;

// True when the last loss cut came less than `span_ms` before `now_ms`.
bool loss_cut_within(const GccState& state, std::uint64_t now_ms, std::uint64_t span_ms);

// A rate and why.
struct RateDecision {
  std::int32_t kbps = 0;
  std::string_view reason;  // "increase-mult", "increase-additive", "overuse", "hold", ...
};

// The delay-based rate for a step at now_ms from the target T before it. An overuse cut sets
// state.target_kbps at once; the caller sets the final target.
RateDecision aimd_rate(GccState& state, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T);

}  // namespace kelvora::ratectl
