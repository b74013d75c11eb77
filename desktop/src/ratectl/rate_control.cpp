// Controller choice at run time: the delay-based step with its fall-back, the loss-based step
// with the texts of its decisions, and the bit-rate cap.
#include "desktop/ratectl/rate_control.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "desktop/ratectl/rate_control_telemetry.h"

namespace kelvora::ratectl {
namespace {

constexpr std::int32_t kAbrDivBelowKbps = 3000;
constexpr std::int32_t kAbrCapKbps = 12000;
constexpr std::int32_t kAbrCap720Kbps = 6000;
constexpr std::uint64_t kAbrHoldReportEvery = 5;

}  // namespace

// By pixel count, 1280x720 (921,600) gets 6000 kbit/s, 1920x1080 (2,073,600) gets 12000 and
// 2560x1440 (3,686,400) gets 18000.
std::int32_t pixel_count_cap(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t pixels = width * height;
  if (pixels <= 1'100'000) return 6000;
  if (pixels <= 2'400'000) return 12000;
  return 18000;
}

std::int32_t RateControl::bitrate_kbps() const {
  // A target of zero or less counts as not set, so the cap alone decides.
  return target_kbps_ <= 0 ? cap_kbps_ : std::min(cap_kbps_, target_kbps_);
}

RateTexts RateControl::update_cap(std::uint64_t width, std::uint64_t height, std::uint32_t capture_height,
                                  std::uint32_t link, std::int32_t relay_cap_kbps) {
  RateTexts out;
  const std::int32_t pc = pixel_count_cap(width, height);
  const bool relay_now = link == 2;
  const std::int32_t relayed = std::min(pc, relay_cap_kbps);
  if (relay_now != link_relay_) {
    out.log_lines.push_back(
        fmt::format("[cc] link={} -> cap {}", relay_now ? "relay" : "direct", relay_now ? relayed : pc));
    link_relay_ = relay_now;
  }
  // The relay limit enters the cap only under the delay-based controller. The loss-based one goes
  // by capture height: 720 lines get 6000, 1440 lines the full pixel-count cap, and other heights
  // at most 12000 kbit/s.
  if (controller_ == Controller::DelayBased) {
    cap_kbps_ = relay_now ? relayed : pc;
  } else if (capture_height == 720) {
    cap_kbps_ = kAbrCap720Kbps;
  } else if (capture_height == 1440) {
    cap_kbps_ = pc;
  } else {
    cap_kbps_ = std::min(pc, kAbrCapKbps);
  }
  return out;
}

// Clearing quiet keeps idle refinement from running until a delay step finds the link quiet again.
// With the base at zero, the next report counts all of loop.pulled.
void RateControl::capture_started() {
  gcc_.quiet = false;
  gcc_.pulled_base = 0;
}

bool RateControl::delay_step_due(std::uint64_t now_ms) const {
  // The order check comes before the subtraction because the times are unsigned: a clock behind
  // the last step would wrap to a huge difference and make the step due.
  return controller_ == Controller::DelayBased && cap_kbps_ > 0 && now_ms >= gcc_.last_step_ms &&
         now_ms - gcc_.last_step_ms >= kGccStepMs;
}

RateTexts RateControl::delay_step(const LoopSnapshot& loop, std::span<const TwccResult> records,
                                  std::uint64_t twcc_total) {
  // Falls back only if no feedback has been counted at all, media has been going out for the whole
  // waiting time and no fall-back has happened yet. A single report makes the total non-zero and
  // rules this out.
  if (twcc_total == 0 && !fallen_back_ && media_since_ms_ && loop.now_ms >= *media_since_ms_ &&
      loop.now_ms - *media_since_ms_ >= fallback_after_ms_) {
    gcc_.last_step_ms = loop.now_ms;
    return fall_back();
  }
  GccStepResult r = gcc_step(gcc_, GccStepInput{loop, cap_kbps_, enc_since_step_}, records);
  target_kbps_ = r.target_kbps;
  div_ = r.div;
  // The encoded-frame count runs on until a report is written, because the report divides it by
  // the time since the previous report and not since the last step.
  if (r.reported) enc_since_step_ = 0;
  return std::move(r.texts);
}

RateTexts RateControl::fall_back() {
  RateTexts out;
  out.log_lines.push_back(fmt::format("[cc] no TWCC feedback after {}ms - falling back to abr", fallback_after_ms_));
  out.telemetry.emplace_back(kFallbackText);
  // The loss-based controller takes over at the present target, raised to its floor. The cap is
  // applied last, so it wins when it lies below the floor.
  abr_.target_kbps = std::min(cap_kbps_, std::max(target_kbps_, kAbrFloorKbps));
  fallen_back_ = true;
  controller_ = Controller::LossBased;
  return out;
}

bool RateControl::loss_step_due(std::uint64_t now_ms) const {
  return controller_ == Controller::LossBased && cap_kbps_ > 0 && now_ms >= last_abr_ms_ &&
         now_ms - last_abr_ms_ >= kAbrStepMs;
}

RateTexts RateControl::loss_step(const LoopSnapshot& loop) {
  RateTexts out;
  const std::uint64_t now_ms = loop.now_ms;
  const float secs = now_ms > last_abr_ms_ ? static_cast<float>(now_ms - last_abr_ms_) / 1000.0f : 0.0f;
  const float enc_fps = secs > 0 ? static_cast<float>(enc_since_step_) / secs : 0.0f;
  const std::uint64_t seq = loop.viewer.seq;
  // Only a higher sequence number counts as fresh statistics; the same snapshot seen again leaves
  // last_fresh_ms_ alone, so its age grows until the sample is no longer marked fresh.
  if (seq > last_seq_) {
    last_fresh_ms_ = now_ms;
    last_seq_ = seq;
  }
  // Sequence zero stands for no viewer statistics yet: no decision is taken and the target stays,
  // but the frame count and the step clock below still restart.
  if (seq != 0) {
    if (!active_logged_) out.log_lines.emplace_back("[abr] active: viewer stats flowing");
    const AbrSample sample{
        .now_ms = now_ms,
        .cap_kbps = cap_kbps_,
        .lost = loop.viewer.lost,
        .rx_fps = static_cast<float>(loop.viewer.fps_x10) / 10.0f,
        .enc_fps = enc_fps,
        .jb = loop.viewer.jb,
        .fresh = (now_ms > last_fresh_ms_ ? now_ms - last_fresh_ms_ : 0) <= kAbrFreshMs,
    };
    const std::uint32_t fps_now = loop.fps < div_ ? 0 : loop.fps / div_;
    const AbrDecision decision = abr_step(abr_, sample);
    // Runs before div_ is updated, so a hold is reported with the frame rate in force up to now,
    // while cuts and probes work out the new one themselves.
    act_on(decision, sample, fps_now, loop.fps, out);
    target_kbps_ = abr_.target_kbps;
    active_logged_ = true;
    div_ = abr_.target_kbps < kAbrDivBelowKbps ? 2 : 1;
  }
  enc_since_step_ = 0;
  last_abr_ms_ = now_ms;
  return out;
}

void RateControl::act_on(const AbrDecision& decision, const AbrSample& sample, std::uint32_t fps_now,
                         std::uint32_t fps, RateTexts& out) {
  // Uses the same 3000 kbit/s limit as loss_step does for div_, so the text shows the rate that
  // follows the decision: at 60 fps, a cut to 2500 kbit/s shows 30.
  const auto fps_new = [&](std::int32_t kbps) { return kbps < kAbrDivBelowKbps ? fps / 2 : fps; };
  const auto event = [&](std::string_view ev, std::int32_t kbps, std::uint32_t shown, std::string_view reason) {
    return abr_event_text(AbrEvent{ev, kbps, shown, reason, sample.lost, sample.rx_fps, sample.enc_fps, sample.jb,
                                   sample.cap_kbps});
  };
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, abr::Hold>) {
          abr_hold_count_ += 1;
          if (abr_hold_count_ % kAbrHoldReportEvery != 0) return;
          out.log_lines.push_back(fmt::format("[abr] hold {} kbps fps={} (lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})",
                                              abr_.target_kbps, fps_now, sample.lost, sample.rx_fps, sample.enc_fps,
                                              sample.jb, sample.cap_kbps));
          out.telemetry.push_back(event("hold", abr_.target_kbps, fps_now, ""));
        } else if constexpr (std::is_same_v<D, abr::NoSample>) {
          // Stale statistics are logged once for as long as the flag stays set, and send no
          // telemetry.
          if (abr_.stale_logged) return;
          abr_.stale_logged = true;
          out.log_lines.push_back(
              fmt::format("[abr] viewer stats stale >6s - holding at {} kbps", abr_.target_kbps));
        } else if constexpr (std::is_same_v<D, abr::Decrease>) {
          out.log_lines.push_back(fmt::format(
              "[abr] cut -> {} kbps fps={} (reason={} lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})", d.kbps,
              fps_new(d.kbps), d.reason, sample.lost, sample.rx_fps, sample.enc_fps, sample.jb, sample.cap_kbps));
          out.telemetry.push_back(event("cut", d.kbps, fps_new(d.kbps), d.reason));
        } else {
          out.log_lines.push_back(fmt::format(
              "[abr] probe -> {} kbps fps={} (lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})", d.kbps,
              fps_new(d.kbps), sample.lost, sample.rx_fps, sample.enc_fps, sample.jb, sample.cap_kbps));
          out.telemetry.push_back(event("probe", d.kbps, fps_new(d.kbps), ""));
        }
      },
      decision);
}

// Writes the target to both places: gcc_step starts its next update from the one in gcc_, while
// bitrate_kbps reads target_kbps_.
void RateControl::adopt_target(std::int32_t kbps) {
  gcc_.target_kbps = kbps;
  target_kbps_ = kbps;
  div_ = kbps < 1500 ? 2 : 1;
}

}  // namespace kelvora::ratectl
