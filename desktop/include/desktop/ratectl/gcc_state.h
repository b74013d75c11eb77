// The delay-based controller's state and the small types its stages share. Each stage (arrival
// groups, trend filter, overuse detector, adaptive threshold, received rate, loss estimate,
// AIMD rate controller) reads and writes its own fields of the one GccState; gcc.h says how a
// packet's feedback passes through them.
#pragma once

#include <rc-net/cc/twcc_feedback.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvora::ratectl {

// One transport-wide feedback result, as the session's feedback queue hands it out.
using TwccResult = rc_net::TwccResult;

enum class BandwidthUsage { Normal, Underuse, Overuse };
enum class RateAction { Increase, Hold, Decrease };

// "normal", "underuse" or "overuse".
const char* usage_text(BandwidthUsage usage);

struct PacketGroup {
  std::int64_t first_send_us = 0;
  std::int64_t last_send_us = 0;
  std::int64_t last_arrival_us = 0;
};

struct TrendPoint {
  double x = 0;  // ms since the first delay sample
  double y = 0;  // smoothed accumulated delay, ms
};

struct CapacityEstimate {
  double mean_kbps = 0;
  double var = 0;
};

inline constexpr std::int32_t kGccInitialKbps = 2500;
inline constexpr std::int32_t kGccFloorKbps = 600;
inline constexpr std::size_t kGccTrendWindow = 20;

// The controller's state for a whole encode loop. Times are the loop's milliseconds; 0 means
// never.
struct GccState {
  std::int32_t target_kbps = kGccInitialKbps;
  // Arrival groups.
  std::optional<PacketGroup> group;
  std::optional<PacketGroup> prev_group;
  // Trend filter.
  double acc_delay_ms = 0;
  double smoothed_delay_ms = 0;
  std::optional<double> first_sample_ms;
  std::vector<TrendPoint> window;  // at most kGccTrendWindow, oldest first
  // Received rate.
  bool rate_started = false;
  std::uint64_t rate_start_ms = 0;
  std::uint64_t rate_bytes = 0;
  double rx_kbps = 0;
  // Loss estimate.
  bool loss_started = false;
  std::uint64_t loss_start_ms = 0;
  std::uint32_t loss_total = 0;
  std::uint32_t loss_lost = 0;
  double loss = 0;
  // The loss of the packets sent since the last loss cut, blended as `loss` but from 0 at the
  // cut: the one a further cut answers, since the packets in flight at a cut are lost to the
  // same episode for a few windows more.
  std::optional<std::int64_t> send_lag_us;  // least loop time minus send time seen, µs
  std::int64_t loss_cut_send_us = 0;        // send time from which packets count after a cut
  std::uint32_t cut_total = 0;
  std::uint32_t cut_lost = 0;
  double loss_after_cut = 0;
  // Adaptive threshold and overuse detector.
  double threshold = 12.5;
  double prev_trend = 0;
  std::optional<std::uint64_t> overuse_since_ms;
  std::uint32_t overuse_count = 0;
  BandwidthUsage state = BandwidthUsage::Normal;
  std::uint64_t last_threshold_ms = 0;
  // AIMD rate controller.
  std::uint64_t last_update_ms = 0;
  RateAction last_action = RateAction::Increase;
  std::optional<CapacityEstimate> capacity;
  std::uint64_t last_loss_cut_ms = 0;
  // The step and its reports.
  std::uint64_t last_feedback_ms = 0;
  std::uint64_t last_step_ms = 0;
  std::uint64_t report_ms = 0;
  std::uint64_t pulled_base = 0;  // back to 0 at every capture start
  std::uint64_t hold_count = 0;
  bool quiet = false;             // cleared at every capture start
  std::uint32_t div = 1;          // the frame division of the last step
};

}  // namespace kelvora::ratectl
