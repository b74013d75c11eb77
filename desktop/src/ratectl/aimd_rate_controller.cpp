// The delay-based controller's AIMD rate update and its numbers.
#include "desktop/ratectl/aimd_rate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora::ratectl {

// A cut time of 0 means no cut yet, and a time before the cut gives false instead of wrapping the
// subtraction.
bool loss_cut_within(const GccState& s, std::uint64_t now_ms, std::uint64_t span_ms) {
  return s.last_loss_cut_ms != 0 && now_ms >= s.last_loss_cut_ms && now_ms - s.last_loss_cut_ms < span_ms;
}

namespace {

bool in_loss_holddown(const GccState& s, std::uint64_t now_ms) { return loss_cut_within(s, now_ms, kLossHolddownMs); }

// Seconds since the last rate update, at most 1; 0.1 for the first one.
double update_interval(GccState& s, std::uint64_t now_ms) {
  const double dt = s.last_update_ms == 0 || now_ms < s.last_update_ms
                        ? 0.1
                        : std::min(static_cast<double>(now_ms - s.last_update_ms) / 1000.0, 1.0);
  s.last_update_ms = now_ms;
  return dt;
}

RateDecision decrease(GccState& s, std::int32_t cap_kbps, std::int32_t T) {
  // Overuse in consecutive updates cuts only once; another action has to come between two cuts.
  if (s.last_action == RateAction::Decrease) return {T, "hold"};
  const double x = s.rx_kbps > 0 ? s.rx_kbps : static_cast<double>(T);
  capacity_update(s, x);
  // A cut never raises the target: the received rate is measured over feedback that can come in
  // bursts, and 85 % of it may lie above a target that was cut for loss just before.
  const std::int32_t c = std::min(T, gcc_clamp(to_int32(std::max(0.85 * x, 600.0)), cap_kbps));
  s.target_kbps = c;
  s.last_action = RateAction::Decrease;
  return {c, "overuse"};
}

RateDecision increase(GccState& s, std::int32_t cap_kbps, std::int32_t T, double dt) {
  s.last_action = RateAction::Increase;
  double cand;
  std::string_view reason;
  // Near the estimated capacity growth turns linear. A first sample of 1000 gives a variance of
  // 10000, so the margin is 300 and additive steps begin at a T of 700.
  if (s.capacity && T >= s.capacity->mean_kbps - 3.0 * std::sqrt(std::max(s.capacity->var, 1.0))) {
    cand = T + 400.0 * dt;
    reason = "increase-additive";
  } else {
    cand = T * std::pow(1.08, dt);
    reason = "increase-mult";
  }
  // A received rate of 1000 limits the candidate to 1600, but never below T, so this limit alone
  // cannot turn a raise into a cut.
  if (s.rx_kbps > 0) cand = std::min(cand, std::max(static_cast<double>(T), 100.0 + 1.5 * s.rx_kbps));
  return {gcc_clamp(to_int32(cand), cap_kbps), reason};
}

}  // namespace

std::int32_t to_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t gcc_clamp(std::int32_t v, std::int32_t cap_kbps) {
  // The floor wins over a cap set below it.
  const std::int32_t hi = std::max(cap_kbps, kGccFloorKbps);
  return v < kGccFloorKbps ? kGccFloorKbps : std::min(v, hi);
}

void capacity_update(GccState& s, double x) {
  if (!s.capacity) {
    s.capacity = CapacityEstimate{x, (0.1 * x) * (0.1 * x)};
    return;
  }
  s.capacity->mean_kbps = 0.95 * s.capacity->mean_kbps + 0.05 * x;
  // Measured from the mean just updated: with mean 1000, variance 10000 and x 1200, the mean
  // becomes 1010, dev 190 and the variance 11305.
  const double dev = x - s.capacity->mean_kbps;
  s.capacity->var = 0.95 * s.capacity->var + 0.05 * dev * dev;
}

RateDecision aimd_rate(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T) {
  const bool holddown = in_loss_holddown(s, now_ms);
  // Runs before the switch so that updates which hold or cut also move the timestamp; a later
  // increase then covers only the time since the previous update.
  const double dt = update_interval(s, now_ms);
  switch (s.state) {
    case BandwidthUsage::Underuse:
      s.last_action = RateAction::Hold;
      return {T, "underuse"};
    case BandwidthUsage::Overuse:
      return decrease(s, cap_kbps, T);
    case BandwidthUsage::Normal:
      break;
  }
  // Blocks increases only, since overuse has already returned above. Recording Hold also lets the
  // next overuse cut again.
  if (holddown) {
    s.last_action = RateAction::Hold;
    return {T, "loss-holddown"};
  }
  return increase(s, cap_kbps, T, dt);
}

}  // namespace kelvora::ratectl
