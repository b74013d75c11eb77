// The delay-based controller's step: the estimator stages, the rate update, and the report of
// the decision.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "desktop/ratectl/gcc.h"
#include "desktop/ratectl/loss_estimate.h"
#include "desktop/ratectl/rate_control_telemetry.h"

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kStaleAfterMs = 2000;
constexpr std::uint64_t kHoldReportEvery = 50;
constexpr std::int32_t kDivBelowKbps = 1500;
constexpr std::int32_t kDivAgainBelowKbps = 1200;

bool starts_with_loss(std::string_view reason) { return reason.starts_with("loss"); }

// A step without records: the target only follows the cap; the reason tells whether feedback
// has stopped for longer than 2 s.
std::string_view step_without_feedback(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps) {
  s.target_kbps = gcc_clamp(s.target_kbps, cap_kbps);
  const bool stale =
      s.last_feedback_ms != 0 && now_ms >= s.last_feedback_ms && now_ms - s.last_feedback_ms > kStaleAfterMs;
  return stale ? "stale" : "no-feedback";
}

// A step with records: every estimator stage, then the AIMD rate with the loss rule on it.
// T is the target before the step.
std::string_view step_with_feedback(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps,
                                    std::span<const TwccResult> records, std::int32_t T) {
  s.last_feedback_ms = now_ms;
  gcc_take_feedback(s, now_ms, records);
  gcc_detect(s, now_ms);
  const RateDecision decision = apply_loss(s, now_ms, cap_kbps, T, aimd_rate(s, now_ms, cap_kbps, T));
  s.target_kbps = gcc_clamp(decision.kbps, cap_kbps);
  return decision.reason;
}

// The figures a report shows, over the time since the last one.
struct StepFigures {
  std::uint32_t fps_shown = 0;
  double enc_fps = 0;
  double pulled_fps = 0;
  double rx_fps = 0;
  double loss_pct = 0;
  std::int32_t q = -1;
  const char* usage = "";
};

StepFigures step_figures(const GccState& s, const GccStepInput& in, std::uint32_t div) {
  const LoopSnapshot& loop = in.loop;
  const std::uint64_t now_ms = loop.now_ms;
  const double secs = now_ms > s.report_ms ? static_cast<double>(now_ms - s.report_ms) / 1000.0 : 0.0;
  const std::uint64_t pulled = loop.pulled > s.pulled_base ? loop.pulled - s.pulled_base : 0;
  StepFigures f;
  f.fps_shown = loop.fps / div;
  f.enc_fps = secs > 0 ? static_cast<double>(in.enc_since_step) / secs : 0.0;
  f.pulled_fps = secs > 0 ? static_cast<double>(pulled) / secs : 0.0;
  f.rx_fps = loop.viewer.fps_x10 / 10.0;
  f.loss_pct = s.loss * 100.0;
  f.q = loop.last_q.value_or(-1);
  f.usage = usage_text(s.state);
  return f;
}

GccReport report_of(const GccState& s, const GccStepInput& in, const StepFigures& f, std::string_view reason) {
  const LoopSnapshot& loop = in.loop;
  return GccReport{
      .cap_kbps = in.cap_kbps,
      .cpu_ms = loop.cost_ema_ms,
      .enc_fps = f.enc_fps,
      .fps = f.fps_shown,
      .jb = loop.viewer.jb,
      .kbps = s.target_kbps,
      .loss_pct = f.loss_pct,
      .lost = loop.viewer.lost,
      .meas_kbps = s.rx_kbps,
      .prio = loop.prio,
      .pulled_fps = f.pulled_fps,
      .width = loop.last_width,
      .height = loop.last_height,
      .q = f.q,
      .reason = std::string(reason),
      .refine = loop.refine_passes,
      .rx_fps = f.rx_fps,
      .usage = f.usage,
  };
}

// A changed target is reported at once, a held one every fiftieth step.
void write_report(GccState& s, const GccStepInput& in, GccStepResult& out) {
  const StepFigures f = step_figures(s, in, out.div);
  const std::uint32_t jb = in.loop.viewer.jb;
  if (out.changed) {
    out.texts.log_lines.push_back(fmt::format(
        "[gcc] {} -> {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms loss={:.1f}% cap={} q={})",
        out.reason, s.target_kbps, f.fps_shown, f.usage, s.rx_kbps, f.rx_fps, f.enc_fps, jb, f.loss_pct, in.cap_kbps,
        f.q));
    out.texts.telemetry.push_back(capture_event_json(report_of(s, in, f, out.reason), out.reason));
    out.reported = true;
    return;
  }
  s.hold_count += 1;
  if (s.hold_count % kHoldReportEvery != 0) return;
  out.texts.log_lines.push_back(fmt::format(
      "[gcc] hold {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms loss={:.1f}% cap={})",
      s.target_kbps, f.fps_shown, f.usage, s.rx_kbps, f.rx_fps, f.enc_fps, jb, f.loss_pct, in.cap_kbps));
  out.texts.telemetry.push_back(capture_event_json(report_of(s, in, f, out.reason), "hold"));
  out.reported = true;
}

}  // namespace

GccStepResult gcc_step(GccState& s, const GccStepInput& in, std::span<const TwccResult> records) {
  const std::uint64_t now_ms = in.loop.now_ms;
  GccStepResult out;

  const std::int32_t T = s.target_kbps;
  if (records.empty()) {
    out.reason = step_without_feedback(s, now_ms, in.cap_kbps);
    out.changed = false;
  } else {
    out.reason = step_with_feedback(s, now_ms, in.cap_kbps, records, T);
    out.changed = s.target_kbps != T;
  }

  s.quiet = s.state == BandwidthUsage::Normal && s.loss < 0.02 && !starts_with_loss(out.reason);
  out.target_kbps = s.target_kbps;
  // Full frame rate from 1500 kbit/s, half again only below 1200: at the switch to full rate the
  // encoder keeps its quantiser and sends nearly twice the target for a few hundred ms, and a
  // target going back and forth across one threshold paid that at every crossing.
  out.div = s.target_kbps < (s.div == 1 ? kDivAgainBelowKbps : kDivBelowKbps) ? 2 : 1;
  s.div = out.div;

  write_report(s, in, out);
  if (out.reported) {
    s.report_ms = now_ms;
    s.pulled_base = in.loop.pulled;
  }
  s.last_step_ms = now_ms;
  return out;
}

}  // namespace kelvora::ratectl
