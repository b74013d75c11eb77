// The delay-based controller's step: estimators, rate update, and the report of the decision.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "desktop/host/gcc.h"
#include "desktop/host/rate_control_telemetry.h"

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kStaleAfterMs = 2000;
constexpr std::uint64_t kLossHolddownMs = 3000;
constexpr std::uint64_t kLossCutEveryMs = 300;
constexpr std::uint64_t kHoldReportEvery = 50;
constexpr std::int32_t kDivBelowKbps = 1500;
constexpr std::int32_t kDivAgainBelowKbps = 1200;

bool starts_with_loss(std::string_view reason) { return reason.starts_with("loss"); }

// The rate update of a step with records; returns the reason. T is the target before it.
std::string_view update_rate(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T) {
  const bool holddown = s.last_loss_cut_ms != 0 && now_ms >= s.last_loss_cut_ms &&
                        now_ms - s.last_loss_cut_ms < kLossHolddownMs;
  const double dt = s.last_update_ms == 0 || now_ms < s.last_update_ms
                        ? 0.1
                        : std::min(static_cast<double>(now_ms - s.last_update_ms) / 1000.0, 1.0);
  s.last_update_ms = now_ms;

  std::int32_t c = T;
  std::string_view reason;
  switch (s.state) {
    case BandwidthUsage::Underuse:
      s.last_action = RateAction::Hold;
      reason = "underuse";
      break;
    case BandwidthUsage::Overuse:
      if (s.last_action != RateAction::Decrease) {
        const double x = s.rx_kbps > 0 ? s.rx_kbps : static_cast<double>(T);
        capacity_update(s, x);
        // A cut never raises the target: the received rate is measured over feedback that can
        // come in bursts, and 85 % of it may lie above a target that was cut for loss just before.
        c = std::min(T, gcc_clamp(to_int32(std::max(0.85 * x, 600.0)), cap_kbps));
        s.target_kbps = c;
        s.last_action = RateAction::Decrease;
        reason = "overuse";
      } else {
        reason = "hold";
      }
      break;
    case BandwidthUsage::Normal:
      if (holddown) {
        s.last_action = RateAction::Hold;
        reason = "loss-holddown";
        break;
      }
      s.last_action = RateAction::Increase;
      double cand;
      if (s.capacity && T >= s.capacity->mean_kbps - 3.0 * std::sqrt(std::max(s.capacity->var, 1.0))) {
        cand = T + 400.0 * dt;
        reason = "increase-additive";
      } else {
        cand = T * std::pow(1.08, dt);
        reason = "increase-mult";
      }
      if (s.rx_kbps > 0) cand = std::min(cand, std::max(static_cast<double>(T), 100.0 + 1.5 * s.rx_kbps));
      c = gcc_clamp(to_int32(cand), cap_kbps);
      break;
  }

  // One loss cut per 300 ms, as browser senders do: the loss estimate holds the loss a cut answered
  // for a few feedback windows more, and a cut at every step took the target to the floor.
  const bool cut_lately = s.last_loss_cut_ms != 0 && now_ms >= s.last_loss_cut_ms &&
                          now_ms - s.last_loss_cut_ms < kLossCutEveryMs;
  if (s.loss > 0.1 && !cut_lately) {
    const std::int32_t cut = gcc_clamp(to_int32(std::min(1.0 - 0.5 * s.loss, 0.85) * c), cap_kbps);
    if (cut < c) {
      s.last_loss_cut_ms = now_ms;
      if (s.rx_kbps > 0) capacity_update(s, s.rx_kbps);
      c = cut;
      reason = "loss";
    }
  } else if (s.loss > 0.02 && reason.starts_with("increase")) {
    c = gcc_clamp(T, cap_kbps);
    reason = "loss-hold";
  }
  s.target_kbps = gcc_clamp(c, cap_kbps);
  return reason;
}

}  // namespace

GccStepResult gcc_step(GccState& s, const GccStepInput& in, std::span<const TwccResult> records) {
  const LoopSnapshot& loop = in.loop;
  const std::uint64_t now_ms = loop.now_ms;
  GccStepResult out;

  const std::int32_t T = s.target_kbps;
  if (records.empty()) {
    s.target_kbps = gcc_clamp(s.target_kbps, in.cap_kbps);
    const bool stale = s.last_feedback_ms != 0 && now_ms >= s.last_feedback_ms &&
                       now_ms - s.last_feedback_ms > kStaleAfterMs;
    out.reason = stale ? "stale" : "no-feedback";
    out.changed = false;
  } else {
    s.last_feedback_ms = now_ms;
    gcc_take_feedback(s, now_ms, records);
    gcc_detect(s, now_ms);
    out.reason = update_rate(s, now_ms, in.cap_kbps, T);
    out.changed = s.target_kbps != T;
  }

  s.quiet = s.state == BandwidthUsage::Normal && s.loss < 0.02 && !starts_with_loss(out.reason);
  out.target_kbps = s.target_kbps;
  // Full frame rate from 1500 kbit/s, half again only below 1200: at the switch to full rate the
  // encoder keeps its quantiser and sends nearly twice the target for a few hundred ms, and a
  // target going back and forth across one threshold paid that at every crossing.
  out.div = s.target_kbps < (s.div == 1 ? kDivAgainBelowKbps : kDivBelowKbps) ? 2 : 1;
  s.div = out.div;
  const std::uint32_t fps_shown = loop.fps / out.div;

  const double secs = now_ms > s.report_ms ? static_cast<double>(now_ms - s.report_ms) / 1000.0 : 0.0;
  const double enc_fps = secs > 0 ? static_cast<double>(in.enc_since_step) / secs : 0.0;
  const std::uint64_t pulled = loop.pulled > s.pulled_base ? loop.pulled - s.pulled_base : 0;
  const double pulled_fps = secs > 0 ? static_cast<double>(pulled) / secs : 0.0;
  const double rx_fps = loop.viewer.fps_x10 / 10.0;
  const double loss_pct = s.loss * 100.0;
  const std::int32_t q = loop.last_q.value_or(-1);
  const char* usage = usage_text(s.state);

  GccReport report{
      .cap_kbps = in.cap_kbps,
      .cpu_ms = loop.cost_ema_ms,
      .enc_fps = enc_fps,
      .fps = fps_shown,
      .jb = loop.viewer.jb,
      .kbps = s.target_kbps,
      .loss_pct = loss_pct,
      .lost = loop.viewer.lost,
      .meas_kbps = s.rx_kbps,
      .prio = loop.prio,
      .pulled_fps = pulled_fps,
      .width = loop.last_width,
      .height = loop.last_height,
      .q = q,
      .reason = out.reason,
      .refine = loop.refine_passes,
      .rx_fps = rx_fps,
      .usage = usage,
  };

  if (out.changed) {
    out.texts.log_lines.push_back(fmt::format(
        "[gcc] {} -> {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms loss={:.1f}% cap={} q={})",
        out.reason, s.target_kbps, fps_shown, usage, s.rx_kbps, rx_fps, enc_fps, loop.viewer.jb, loss_pct,
        in.cap_kbps, q));
    out.texts.telemetry.push_back(capture_event_json(report, out.reason));
    out.reported = true;
  } else {
    s.hold_count += 1;
    if (s.hold_count % kHoldReportEvery == 0) {
      out.texts.log_lines.push_back(fmt::format(
          "[gcc] hold {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms loss={:.1f}% cap={})",
          s.target_kbps, fps_shown, usage, s.rx_kbps, rx_fps, enc_fps, loop.viewer.jb, loss_pct, in.cap_kbps));
      out.texts.telemetry.push_back(capture_event_json(report, "hold"));
      out.reported = true;
    }
  }
  if (out.reported) {
    s.report_ms = now_ms;
    s.pulled_base = loop.pulled;
  }
  s.last_step_ms = now_ms;
  return out;
}

}  // namespace kelvora::ratectl
