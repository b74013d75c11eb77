// The encode loop's start, capture runs and ticks.
#include <thread>

#include <fmt/format.h>

#include <desktop/host/encode/encode_loop_env.h>
#include <desktop/ratectl/loop_steps.h>
#include <desktop/ratectl/rate_control_env.h>
#include <desktop/platform/priority.h>
#include <runtime/text.h>

#include "host/encode/encode_loop_state.h"

namespace kelvora {
namespace encode_loop_detail {
namespace {

// Runs one host session's encoding on the calling thread: run() settles the frame rate and the
// rate controller, then starts capture runs until the session generation moves on or a run ends
// with Stop. Each run shares a fresh slot and stop flag with its capture side; frames, errors and
// a pulled count come back through the slot. A tick sleeps to its deadline, checks generation,
// height and capture error in that order, steps the rate control and then, unless frame division
// skips it, looks for a frame. Frame numbers, timestamps and the encode-cost state carry over from
// run to run, while the encoder does not.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string priority_name() { return std::string(priority_class_name(platform::process_priority_class())); }

}  // namespace

EncodeLoop::EncodeLoop(EncodeLoopInputs inputs, FrameSender& sender, TelemetryTx telemetry, EncodeLoopOptions options)
    : in_(std::move(inputs)),
      sender_(sender),
      telemetry_(std::move(telemetry)),
      options_(std::move(options)),
      rc_(ratectl::Controller::DelayBased) {
  // Hooks the caller left empty get their defaults here, so that run() and capture_run() can call
  // them unchecked.
  if (!options_.start_capture) {
    options_.start_capture = [log = options_.log](CaptureRunStart run) {
      start_capture_thread(std::move(run), {}, log);
    };
  }
  if (!options_.boost) options_.boost = &host_boost_once;
  diag_ = options_.diag ? *options_.diag : diag_enabled();
}

void EncodeLoop::run() {
  options_.boost(options_.log);
  fps_ = fps_from_env();
  if (fps_ == 60) log(fmt::format("[capture] RC_FPS={}", fps_));
  kf_base_ = ratectl::keyframe_base(fps_);
  tick_ = ratectl::tick_period(fps_);
  start_ = Clock::now();
  const std::optional<std::string> cc = runtime::env_text("RC_CC");
  // This view points into cc, so cc has to live until the controller_line() call below.
  const std::optional<std::string_view> cc_view = cc ? std::optional<std::string_view>(*cc) : std::nullopt;
  // Replaces the controller the constructor put in as a placeholder before RC_CC was read.
  rc_ = ratectl::RateControl(ratectl::controller_from_text(cc_view),
                             static_cast<std::uint64_t>(options_.fallback_after.count()));
  cpu_used_ = cpu_used_from_env();
  log(ratectl::controller_line(rc_.controller(), cc_view));

  while (in_.session_gen->load() == in_.gen) {
    const Step outcome = capture_run();
    // The capture side holds its own shared copies of the slot and the flag, so dropping these
    // while it winds down leaves its copies valid.
    encoder_.reset();
    slot_.reset();
    stop_.reset();
    if (outcome == Step::Stop) break;
  }
  encoder_.reset();
  log(fmt::format("[capture] stopped (gen {})", in_.gen));
}

Step EncodeLoop::capture_run() {
  height_ = effective_capture_height(in_.capture_res->load());
  // A new slot and flag for each run: a capture thread of the previous run that is still ending
  // keeps seeing its own raised flag and cannot put a frame into this run's slot.
  slot_ = std::make_shared<CaptureSlot>();
  stop_ = std::make_shared<std::atomic<bool>>(false);
  options_.start_capture(CaptureRunStart{slot_, stop_, in_.session_gen, in_.gen, in_.capture_res, fps_, height_});
  start_run_state();
  for (;;) {
    const Step step = tick();
    if (step != Step::Next) return step;
  }
}

// Resets what belongs to a single run. pts_, frame_no_, cost_ema_ms_ and backed_off_ are left
// alone, so timestamps keep rising over a resolution switch and a back-off stays in force;
// diag_frames_base_ therefore starts at frame_no_ and not at 0.
void EncodeLoop::start_run_state() {
  encoder_.reset();
  window_ = ratectl::RefineWindow{};
  refine_enabled_ = ratectl::idle_refine_from_env();
  max_q_base_ = ratectl::max_q_base(ratectl::rc_max_q_from_env());
  last_q_.reset();
  has_last_i420_ = false;
  last_i420_.clear();
  rc_.capture_started();

  const Clock::time_point now = Clock::now();
  deadline_ = now + tick_;
  stats_since_ = now;
  stats_count_ = 0;
  ds_sum_ = i420_sum_ = enc_sum_ = 0;
  enc_max_ms_ = 0;
  stats_pulled_base_ = 0;
  diag_since_ = now;
  diag_pulled_base_ = 0;
  diag_frames_base_ = frame_no_;
}

Step EncodeLoop::tick() {
  if (Clock::now() < deadline_) std::this_thread::sleep_until(deadline_);
  const Clock::time_point now = Clock::now();
  // With a 33 ms tick and a deadline of 100, waking at 210 leaves the next deadline at 133, and
  // the missed ticks run without sleep. Waking at 240 is past 133 + 99 = 232, so the deadline
  // moves to 273.
  deadline_ += tick_;
  if (deadline_ + 3 * tick_ < now) deadline_ = now + tick_;  // a late loop does not catch up in a burst

  if (in_.session_gen->load() != in_.gen) {
    stop_->store(true);
    return Step::Stop;
  }
  // Compares effective heights, so a changed request that comes to the same height does not
  // restart the capture.
  if (effective_capture_height(in_.capture_res->load()) != height_) {
    log(fmt::format("[capture] resolution {}p -> switching", height_));
    stop_->store(true);
    return Step::Restart;
  }
  if (std::optional<std::string> error = slot_->error.take()) {
    log(fmt::format("[capture] {} (at {}p)", *error, height_));
    stop_->store(true);
    // If a switch from 1080 to 1440 fails, 1080 is stored back and capture restarts. An error at
    // the height that last encoded, or before anything was encoded, ends the loop.
    if (encoded_once_ && last_encoded_height_ != height_) {
      log(fmt::format("[capture] reverting to {}p", last_encoded_height_));
      in_.capture_res->exchange(last_encoded_height_);
      return Step::Restart;
    }
    return Step::Stop;
  }
  if (diag_) write_diagnostics(now);

  const std::uint64_t now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
  rate_steps(now_ms);

  // The rate steps above run on skipped ticks too, and a waiting frame stays in the slot. div() is
  // read again after the frame step, which updates rc_ as well.
  if (division_.skip(rc_.div())) return Step::Next;
  const Step step = frame_step(now_ms);
  division_.framed(rc_.div());
  return step;
}

void EncodeLoop::write_diagnostics(Clock::time_point now) {
  if (now - diag_since_ < std::chrono::seconds(1)) return;
  const std::uint64_t pulled = slot_->pulled.load();
  log(fmt::format("[diag1s] host pulled={} enc={}{}", pulled - diag_pulled_base_, frame_no_ - diag_frames_base_,
                  fmt::format(" prio={}", priority_name())));
  diag_since_ = now;
  diag_pulled_base_ = pulled;
  diag_frames_base_ = frame_no_;
}

ratectl::LoopSnapshot EncodeLoop::snapshot(std::uint64_t now_ms) const {
  ratectl::LoopSnapshot s;
  s.now_ms = now_ms;
  s.fps = fps_;
  s.last_q = last_q_;
  s.pulled = slot_->pulled.load();
  s.viewer = read_viewer_report(*in_.stats);
  s.cost_ema_ms = cost_ema_ms_;
  s.prio = priority_name();
  s.last_width = last_width_;
  s.last_height = last_height_;
  s.refine_passes = window_.passes_shown();
  return s;
}

void EncodeLoop::rate_steps(std::uint64_t now_ms) {
  // The snapshot goes in as a callable, so its counters and the process priority are read when
  // tick_steps asks for them.
  emit(ratectl::tick_steps(rc_, now_ms, *in_.twcc_feedback, [&] { return snapshot(now_ms); }));
  update_pacing();
}

void EncodeLoop::update_pacing() {
  if (!in_.pacing_rate) return;
  if (const std::optional<std::uint64_t> bps = pacing_.update(rc_.bitrate_kbps())) in_.pacing_rate(*bps);
}

void EncodeLoop::emit(ratectl::RateTexts texts) {
  for (const std::string& line : texts.log_lines) log(line);
  for (std::string& text : texts.telemetry) put_telemetry(telemetry_, std::move(text));  // a full queue drops it
}

// Called from account_frame() after stats_count_ has gone up, so n is at least 1 in the divisions.
// 150 frames in 5 s with an enc_sum_ of 1200 ms show as encoded=30.0/s and enc_avg=8.0ms.
void EncodeLoop::write_stats(Clock::time_point now, std::uint64_t w, std::uint64_t h) {
  if (now - stats_since_ < options_.stats_every) return;
  const double secs = seconds_between(stats_since_, now);
  const std::uint64_t pulled = slot_->pulled.load();
  const double n = static_cast<double>(stats_count_);
  log(fmt::format(
      "[capture] pulled={:.1f}/s encoded={:.1f}/s ds_avg={:.1f}ms i420_avg={:.1f}ms enc_avg={:.1f}ms enc_max={:.1f}ms "
      "size={}x{}",
      static_cast<double>(pulled - stats_pulled_base_) / secs, n / secs, ds_sum_ / n, i420_sum_ / n, enc_sum_ / n,
      enc_max_ms_, w, h));
  stats_since_ = now;
  enc_max_ms_ = 0;
  stats_pulled_base_ = pulled;
  stats_count_ = 0;
  ds_sum_ = i420_sum_ = enc_sum_ = 0;
}

}  // namespace encode_loop_detail

// Blocks until the loop ends. The sender is held by reference and must outlive the call.
void capture_encode_loop(EncodeLoopInputs inputs, FrameSender& sender, TelemetryTx telemetry,
                         EncodeLoopOptions options) {
  encode_loop_detail::EncodeLoop loop(std::move(inputs), sender, std::move(telemetry), std::move(options));
  loop.run();
}

}  // namespace kelvora
