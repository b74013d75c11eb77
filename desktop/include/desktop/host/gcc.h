// The delay-based rate controller ("gcc"): turns per-packet transport-wide feedback into the
// encoder's target bit rate.
//
// Received packets are grouped by send time (5 ms groups); the change of one-way delay between
// consecutive groups is accumulated and smoothed; a trend is fitted over the last 20 samples;
// an overuse detector with an adaptive threshold classifies it as normal, underuse or overuse;
// the rate controller raises the target multiplicatively (or additively near the estimated
// link capacity), cuts it once per overuse episode and on loss. A received-rate and a loss
// estimate come from the same feedback.
//
// Everything here is pure: the step takes the time and the feedback as arguments and returns
// its decision with the texts to log and send.
#pragma once

#include <rc-net/cc/twcc_feedback.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <desktop/host/rate_control_types.h>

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
  std::optional<PacketGroup> group;
  std::optional<PacketGroup> prev_group;
  double acc_delay_ms = 0;
  double smoothed_delay_ms = 0;
  std::optional<double> first_sample_ms;
  std::vector<TrendPoint> window;  // at most kGccTrendWindow, oldest first
  bool rate_started = false;
  std::uint64_t rate_start_ms = 0;
  std::uint64_t rate_bytes = 0;
  double rx_kbps = 0;
  bool loss_started = false;
  std::uint64_t loss_start_ms = 0;
  std::uint32_t loss_total = 0;
  std::uint32_t loss_lost = 0;
  double loss = 0;
  double threshold = 12.5;
  double prev_trend = 0;
  std::optional<std::uint64_t> overuse_since_ms;
  std::uint32_t overuse_count = 0;
  BandwidthUsage state = BandwidthUsage::Normal;
  std::uint64_t last_threshold_ms = 0;
  std::uint64_t last_update_ms = 0;
  RateAction last_action = RateAction::Increase;
  std::optional<CapacityEstimate> capacity;
  std::uint64_t last_loss_cut_ms = 0;
  std::uint64_t last_feedback_ms = 0;
  std::uint64_t last_step_ms = 0;
  std::uint64_t report_ms = 0;
  std::uint64_t pulled_base = 0;  // back to 0 at every capture start
  std::uint64_t hold_count = 0;
  bool quiet = false;             // cleared at every capture start
  std::uint32_t div = 1;          // the frame division of the last step
};

// Float to signed 32-bit by truncation: 0 for a value that is not a number, the nearest bound
// for one outside the range.
std::int32_t to_int32(double v);

// 600 when v < 600, else min(v, max(cap_kbps, 600)).
std::int32_t gcc_clamp(std::int32_t v, std::int32_t cap_kbps);

// Folds one capacity measurement (kbit/s) into the estimate.
void capacity_update(GccState& state, double x_kbps);

// What the step reads: the loop's values, its cap and the frames encoded since the last
// reported step.
struct GccStepInput {
  LoopSnapshot loop;
  std::int32_t cap_kbps = 0;
  std::uint64_t enc_since_step = 0;
};

// What one step decided.
struct GccStepResult {
  std::string reason;         // "increase-mult", "overuse", "no-feedback", ...
  bool changed = false;       // the target moved (never for a step without records)
  std::int32_t target_kbps = 0;
  std::uint32_t div = 1;      // 2 below 1500 kbit/s: encode every other tick
  bool reported = false;      // a line was written: the frames-since-step count starts again
  RateTexts texts;            // at most one log line and one telemetry text
};

// One step over the records drained since the last one (any order). Updates the state,
// including last_step_ms, report_ms, pulled_base and quiet.
GccStepResult gcc_step(GccState& state, const GccStepInput& in, std::span<const TwccResult> records);

// The parts of the step, exposed for the program's own tests.
void gcc_take_feedback(GccState& state, std::uint64_t now_ms, std::span<const TwccResult> records);
void gcc_detect(GccState& state, std::uint64_t now_ms);

}  // namespace kelvora::ratectl
