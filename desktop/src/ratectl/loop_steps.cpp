/*
 * Drives the rate controllers from the frame loop and works out its tick timing. A tick notes when
 * media first went out, since the delay-based fall-back counts from then, and then runs whichever
 * step is due. FrameDivision halves the frame rate by skipping alternate ticks.
 */
#include "desktop/ratectl/loop_steps.h"

#include <algorithm>
#include <vector>

namespace kelvora::ratectl {

std::chrono::microseconds tick_period(std::uint32_t fps) { return std::chrono::microseconds(1'000'000 / fps); }

std::uint32_t keyframe_base(std::uint32_t fps) { return 2 * fps; }

std::uint64_t keyframe_interval(std::uint32_t kf_base, std::uint32_t div) {
  return std::max<std::uint64_t>(kf_base / div, 1);
}

RateTexts tick_steps(RateControl& rc, std::uint64_t now_ms, rc_net::TwccFeedback& feedback,
                     const std::function<LoopSnapshot()>& snapshot) {
  RateTexts out;
  if (!rc.media_started() && rc_net::twcc_media_sent(feedback)) rc.media_started(now_ms);
  if (rc.delay_step_due(now_ms)) {
    const std::vector<rc_net::TwccResult> records = rc_net::drain_twcc(feedback);
    const std::uint64_t total = rc_net::twcc_total(feedback);
    out.append(rc.delay_step(snapshot(), records, total));
  }
  // Asked after the delay step, which may just have switched the controller to the loss-based one.
  if (rc.loss_step_due(now_ms)) out.append(rc.loss_step(snapshot()));
  return out;
}

bool FrameDivision::skip(std::uint32_t div) {
  // After one skip, further ticks go through until framed() reports a frame.
  if (div != 2 || skip_toggle_) return false;
  skip_toggle_ = true;
  return true;
}

void FrameDivision::framed(std::uint32_t div) {
  if (div == 2) skip_toggle_ = false;
}

}  // namespace kelvora::ratectl
