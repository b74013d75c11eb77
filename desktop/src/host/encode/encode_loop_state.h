// The encode loop's state on the encode thread, shared by its tick and frame code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rc-codec/vp8_encoder.h>

#include <desktop/host/encode/encode_loop.h>
#include <desktop/ratectl/loop_steps.h>
#include <desktop/ratectl/pacing_rate.h>
#include <desktop/ratectl/rate_control.h>
#include <desktop/ratectl/refine.h>

namespace kelvora::encode_loop_detail {

using Clock = std::chrono::steady_clock;

// How a tick or a frame ends.
enum class Step { Next, Restart, Stop };

// The loop's encoder with the size it was made for and the last bit rate it accepted.
struct LoopEncoder {
  rc_codec::Vp8Encoder vp8;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t last_bitrate = 0;
};

// The work times of one processed frame, ms, and when its processing started.
struct FrameTimes {
  Clock::time_point start{};
  double ds_ms = 0;    // scaling
  double i420_ms = 0;  // conversion
  double enc_ms = 0;   // encoding
};

// host_boost, run by the first encode loop of the process only.
void host_boost_once(const LogFn& log);

// The widest frame a capture height needs: 720 -> 1280, 1440 -> 2560, else 1920.
std::uint64_t max_width_for(std::uint32_t height);

class EncodeLoop {
 public:
  EncodeLoop(EncodeLoopInputs inputs, FrameSender& sender, TelemetryTx telemetry, EncodeLoopOptions options);
  void run();

 private:
  // One capture run from its start to a restart or the stop.
  Step capture_run();
  void start_run_state();
  Step tick();
  void write_diagnostics(Clock::time_point now);
  ratectl::LoopSnapshot snapshot(std::uint64_t now_ms) const;
  void rate_steps(std::uint64_t now_ms);
  Step frame_step(std::uint64_t now_ms);
  ratectl::RateTexts refine(std::uint64_t now_ms, bool new_frame);
  // One captured frame: checked, scaled, converted, encoded and sent, then counted.
  Step process_frame(CapturedFrame frame);
  bool frame_fits(const CapturedFrame& frame);
  // Sets the cap and the pacing for the frame's size and makes the encoder ready; false when
  // no encoder could be made.
  bool prepare_encoder(std::uint64_t w, std::uint64_t h);
  bool keyframe_due();
  // False when the encoder failed.
  bool encode_and_send(std::uint64_t w, std::uint64_t h, bool force, FrameTimes& times);
  void account_frame(std::uint64_t w, std::uint64_t h, const FrameTimes& times);
  bool backoff_due(Clock::time_point now);
  bool ensure_encoder(std::uint64_t w, std::uint64_t h, std::int32_t bitrate, bool recreate);
  void write_stats(Clock::time_point now, std::uint64_t w, std::uint64_t h);
  void emit(ratectl::RateTexts texts);
  void update_pacing();
  void log(std::string_view line) const { options_.log(line); }

  EncodeLoopInputs in_;
  FrameSender& sender_;
  TelemetryTx telemetry_;
  EncodeLoopOptions options_;
  bool diag_ = false;

  // Fixed for the whole loop.
  std::uint32_t fps_ = 30;
  std::uint32_t kf_base_ = 60;
  Clock::duration tick_{};
  Clock::time_point start_{};
  std::int32_t cpu_used_ = -4;

  // Rate control and refinement.
  ratectl::RateControl rc_;
  ratectl::RefineWindow window_;
  bool refine_enabled_ = true;
  std::int32_t max_q_base_ = 63;
  ratectl::PacingRate pacing_;

  // The current capture run.
  std::uint32_t height_ = 1080;
  std::shared_ptr<CaptureSlot> slot_;
  CaptureStop stop_;
  Clock::time_point deadline_{};

  // Frames and the encoder.
  std::optional<LoopEncoder> encoder_;
  ratectl::FrameDivision division_;
  std::uint64_t frame_no_ = 0;
  std::int64_t pts_ = 0;
  double cost_ema_ms_ = 0;
  std::optional<Clock::time_point> over_budget_since_;
  bool backed_off_ = false;
  bool encoded_once_ = false;
  std::uint32_t last_encoded_height_ = 0;
  std::uint64_t last_width_ = 0;
  std::uint64_t last_height_ = 0;
  std::vector<std::uint8_t> last_i420_;
  bool has_last_i420_ = false;
  std::optional<std::int32_t> last_q_;
  std::uint64_t empty_count_ = 0;
  std::uint64_t refused_count_ = 0;  // captured frames too short for their rows

  // The 5-second statistics.
  Clock::time_point stats_since_{};
  std::uint64_t stats_count_ = 0;
  double ds_sum_ = 0;
  double i420_sum_ = 0;
  double enc_sum_ = 0;
  double enc_max_ms_ = 0;
  std::uint64_t stats_pulled_base_ = 0;

  // The per-second diagnostics.
  Clock::time_point diag_since_{};
  std::uint64_t diag_pulled_base_ = 0;
  std::uint64_t diag_frames_base_ = 0;
};

}  // namespace kelvora::encode_loop_detail
