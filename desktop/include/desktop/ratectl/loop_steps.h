// The rate control's part of an encode-loop tick: the tick's period, the controllers' steps in
// the loop's order, the frame division and the spacing of forced key frames. The encode loop and
// the simulation of the host's send path (tests/desktop/linksim) both run these, so that what
// the simulation judges is what the loop does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <rc-net/cc/twcc_feedback.h>

#include <desktop/ratectl/rate_control.h>

namespace kelvora::ratectl {

// The loop's tick at `fps` ticks a second, in whole microseconds (33,333 at 30).
std::chrono::microseconds tick_period(std::uint32_t fps);

// The spacing of forced key frames at the full frame rate, in frames: two seconds' worth.
std::uint32_t keyframe_base(std::uint32_t fps);

// The spacing of forced key frames at the division `div`: kf_base / div frames, at least 1.
std::uint64_t keyframe_interval(std::uint32_t kf_base, std::uint32_t div);

// The controllers' work of one tick at now_ms, in this order: the media start once `feedback`
// says the first media packet went out (a source that gives frames only when the screen changes
// may send nothing for long after the data channel opened); the delay-based step over the
// records drained from `feedback` now, when due (it may fall back instead); the loss-based step,
// when due (also in the tick of a fall-back). `snapshot` gives the loop's values for each step
// that runs. Returns the steps' texts in order.
RateTexts tick_steps(RateControl& rc, std::uint64_t now_ms, rc_net::TwccFeedback& feedback,
                     const std::function<LoopSnapshot()>& snapshot);

// The frame division over the ticks: at division 2 every other tick goes without a frame.
class FrameDivision {
 public:
  // Before the frame step: true when this tick has none.
  bool skip(std::uint32_t div);
  // After the frame step, with the division as it is then (refinement may have changed it).
  void framed(std::uint32_t div);

 private:
  bool skip_toggle_ = false;
};

}  // namespace kelvora::ratectl
