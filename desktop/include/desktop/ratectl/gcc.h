// The delay-based rate controller ("gcc"): turns per-packet transport-wide feedback into the
// encoder's target bit rate.
//
// One packet's way through it:
// - On sending, the stack's transport-wide numbering interceptor writes the connection's next
//   transport-wide sequence number into the packet, and the session's feedback interceptor
//   (rc_net::TwccFeedbackInterceptor) records it with its send time and size under the
//   unwrapped number.
// - The viewer's transport-wide feedback reports the packet received (with its arrival time)
//   or lost; the feedback interceptor matches it with the record and appends one TwccResult
//   to the session's TwccFeedback queue.
// - Every 100 ms the encode loop takes the queue out (rc_net::drain_twcc) and hands the
//   records to RateControl::delay_step, which runs gcc_step over them:
//     arrival_groups      the records, in send order, form 5 ms groups; each closed group gives
//                         the change of one-way delay against the group before;
//     trend_filter        those changes are accumulated, smoothed, and fitted over the last
//                         20 values: the delay trend;
//     received_rate,      the received bytes give the received rate, the lost share the loss
//     loss_estimate       estimate;
//     overuse_detector    the trend against the threshold: normal, underuse or overuse;
//     adaptive_threshold  the threshold follows the trend;
//     aimd_rate_controller  the target rises multiplicatively (or additively near the link's
//                         estimated capacity), holds on underuse, is cut once per overuse
//                         episode;
//     loss_estimate       heavy loss cuts the result, moderate loss holds an increase.
// - The new target, within the frame size's and the link's cap, is the encoder's bit rate from
//   the next frame on (RateControl::bitrate_kbps, read by the encode loop), and the pacer's
//   rate.
//
// Everything here is pure: the step takes the time and the feedback as arguments and returns
// its decision with the texts to log and send.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <desktop/ratectl/aimd_rate_controller.h>
#include <desktop/ratectl/gcc_state.h>
#include <desktop/ratectl/rate_control_types.h>

namespace kelvora::ratectl {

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

// The estimator stages of a step with records: arrival groups, trend filter, received rate and
// loss estimate over the records; then the overuse detector and its adaptive threshold over the
// trend.
void gcc_take_feedback(GccState& state, std::uint64_t now_ms, std::span<const TwccResult> records);
void gcc_detect(GccState& state, std::uint64_t now_ms);

}  // namespace kelvora::ratectl
