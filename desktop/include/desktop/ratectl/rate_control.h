// The host's rate control as the encode loop drives it: the controller choice, the fall-back
// from the delay-based to the loss-based controller, both controllers' steps and the bit-rate
// cap of the frame size and link. It owns the values the loop shares with refinement: the
// target, the cap, the frame division and the frames encoded since the last step.
//
// Nothing here reads a clock or the environment: the loop passes the time, the feedback, the
// viewer's report and the settings, and writes the returned texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <desktop/ratectl/abr.h>
#include <desktop/ratectl/gcc.h>
#include <desktop/ratectl/rate_control_types.h>

namespace kelvora::ratectl {

// Without any feedback record this long after the first media packet went out, the delay-based
// controller gives way to the loss-based one.
inline constexpr std::uint64_t kFallbackAfterMs = 5000;
inline constexpr std::uint64_t kGccStepMs = 100;
inline constexpr std::uint64_t kAbrStepMs = 2000;
inline constexpr std::uint64_t kAbrFreshMs = 6000;

// Bit-rate cap of a frame of this many pixels: 6000 up to 1.1 M, 12000 up to 2.4 M, else 18000.
std::int32_t pixel_count_cap(std::uint64_t width, std::uint64_t height);

class RateControl {
 public:
  explicit RateControl(Controller controller, std::uint64_t fallback_after_ms = kFallbackAfterMs)
      : controller_(controller), fallback_after_ms_(fallback_after_ms) {}

  Controller controller() const { return controller_; }
  bool fallen_back() const { return fallen_back_; }
  std::int32_t target_kbps() const { return target_kbps_; }  // 0 until a controller sets it
  std::int32_t cap_kbps() const { return cap_kbps_; }        // 0 until the first frame
  std::uint32_t div() const { return div_; }                 // 2: encode every other tick
  std::uint64_t enc_since_step() const { return enc_since_step_; }
  // The bit rate for the encoder: the cap until a target is set, else min(cap, target).
  std::int32_t bitrate_kbps() const;

  GccState& gcc() { return gcc_; }
  const GccState& gcc() const { return gcc_; }
  const AbrState& abr() const { return abr_; }

  // Per processed frame (after scaling): sets the cap for the frame's size, the capture
  // height and the viewer's link kind; relay_cap_kbps is relay_cap_from_env(). Returns the
  // "[cc] link=" line when the link kind changed.
  RateTexts update_cap(std::uint64_t width, std::uint64_t height, std::uint32_t capture_height,
                       std::uint32_t link, std::int32_t relay_cap_kbps);

  // The first media packet went out by now_ms, so feedback can come from here on: the wait for
  // the first feedback record counts from the first call. Before it there is no fall-back, however
  // long the session has been open (a still screen may give no frame to send).
  void media_started(std::uint64_t now_ms) {
    if (!media_since_ms_) media_since_ms_ = now_ms;
  }
  bool media_started() const { return media_since_ms_.has_value(); }

  // A frame went through the encode step.
  void frame_encoded() { ++enc_since_step_; }

  // A new capture run: the quiet flag is cleared and the pulled-frames origin goes back to 0.
  void capture_started();

  // The delay-based step is due: that controller is active, a cap is known and 100 ms passed.
  bool delay_step_due(std::uint64_t now_ms) const;
  // Runs it over the records drained just now; twcc_total counts every record ever
  // collected. May fall back to the loss-based controller instead.
  RateTexts delay_step(const LoopSnapshot& loop, std::span<const TwccResult> records, std::uint64_t twcc_total);

  // The loss-based step is due: that controller is active, a cap is known and 2 s passed.
  // It may be due in the same tick as a fall-back.
  bool loss_step_due(std::uint64_t now_ms) const;
  RateTexts loss_step(const LoopSnapshot& loop);

  // Takes a probed rate as the delay-based target (refinement's probe adoption).
  void adopt_target(std::int32_t kbps);

 private:
  RateTexts fall_back();
  void act_on(const AbrDecision& decision, const AbrSample& sample, std::uint32_t fps_now, std::uint32_t fps,
              RateTexts& out);

  Controller controller_;
  std::uint64_t fallback_after_ms_;
  std::optional<std::uint64_t> media_since_ms_;
  bool fallen_back_ = false;
  GccState gcc_;
  AbrState abr_;
  std::int32_t target_kbps_ = 0;
  std::int32_t cap_kbps_ = 0;
  std::uint32_t div_ = 1;
  std::uint64_t enc_since_step_ = 0;
  bool link_relay_ = false;
  // Loss-based bookkeeping.
  std::uint64_t last_abr_ms_ = 0;
  std::uint64_t last_seq_ = 0;
  std::uint64_t last_fresh_ms_ = 0;
  bool active_logged_ = false;
  std::uint64_t abr_hold_count_ = 0;
};

}  // namespace kelvora::ratectl
