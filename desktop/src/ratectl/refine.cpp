// Idle refinement: passes over the kept frame while the screen stands still, and the end of
// the refinement window with the probe adoption.
#include "desktop/ratectl/refine.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kProbeMinWindowMs = 500;
constexpr double kProbeMinRxKbps = 400;
constexpr double kProbeShare = 0.85;

std::string optional_text(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

void restore_max_q(RefineEncoder& encoder, std::int32_t q, RateTexts& out) {
  if (auto error = encoder.set_max_q(q)) out.log_lines.push_back(fmt::format("[refine] set_max_q({}) failed: {}", q, *error));
}

void finish(RefineWindow& w, RefineLoop& loop, RateControl& rc, RateTexts& out) {
  // Stays set until refine_new_frame clears it, so refinement does not start again on the same
  // still picture.
  w.finished = true;
  if (w.open) out.append(refine_end_window(w, loop, rc));
}

// The pass's bit rate: the target for the first pass, then up to four times it within the cap.
std::int32_t pass_rate(const RefineWindow& w, const RateControl& rc) {
  const std::int32_t target = rc.target_kbps();
  if (w.passes == 0) return std::max(target, 0);
  // From 2^29 on, four times the target would overflow 32 bits. With a target of 2000 and a cap of
  // 6000, later passes run at 6000, not 8000.
  const std::int32_t four = target >= (1 << 29) ? std::numeric_limits<std::int32_t>::max() : 4 * target;
  return std::max(target, std::min(rc.cap_kbps(), four));
}

void pass(RefineWindow& w, RefineLoop& loop, RateControl& rc, RateTexts& out) {
  // The index rises with each pass up to 5, less the steps taken back: after seven passes and one
  // step back it is 4.
  const std::int64_t level = static_cast<std::int64_t>(std::min<std::uint32_t>(w.passes, 5)) - w.backsteps;
  w.q_index = static_cast<std::uint32_t>(std::max<std::int64_t>(level, 0));
  const std::int32_t q = kRefineQuality[w.q_index];
  const std::int32_t rate = pass_rate(w, rc);
  w.last_pass_ms = loop.now_ms;
  // Counted and opened before the encoder checks, so passes that cannot encode still run towards
  // the pass limit, and the window gets closed like any other.
  w.passes += 1;
  w.open = true;

  RefineEncoder* encoder = loop.encoder;
  if (loop.last_i420 == nullptr || encoder == nullptr || encoder->width() != loop.last_width ||
      encoder->height() != loop.last_height) {
    return;
  }
  if (auto error = encoder->set_max_q(q)) out.log_lines.push_back(fmt::format("[refine] set_max_q({}) failed: {}", q, *error));
  if (rate != encoder->last_bitrate()) encoder->set_bitrate(rate);  // a refusal keeps the old rate
  const RefineEncode result = encoder->encode_and_send(*loop.last_i420, loop.pts, static_cast<std::int64_t>(rc.div()));
  switch (result.kind) {
    case RefineEncode::Kind::Packet:
      if (w.frames == 0) w.first_frame_ms = loop.now_ms;
      w.bytes += result.size;
      w.frames += 1;
      w.last_size = result.size;
      break;
    case RefineEncode::Kind::NoPacket:
      w.last_size = 0;
      break;
    case RefineEncode::Kind::Error:
      out.log_lines.push_back(fmt::format("[refine] encode failed: {}", result.error));
      break;
  }
  loop.last_q = encoder->last_quantizer();
  // One pts tick per frame tick, as the loop counts them: the encoder's time base is 1/fps.
  loop.pts += static_cast<std::int64_t>(rc.div());
}

}  // namespace

RateTexts refine_new_frame(RefineWindow& w, RefineLoop& loop, RateControl& rc) {
  w.idle_since_ms.reset();
  w.overspent = false;
  w.finished = false;
  w.passes = 0;
  w.small_streak = 0;
  w.backsteps = 0;
  w.q_index = 0;
  // The counters reset above steer the passes; frames and bytes are left for refine_end_window,
  // which reports them and then clears them.
  if (w.open) return refine_end_window(w, loop, rc);
  return {};
}

RateTexts refine_step(RefineWindow& w, RefineLoop& loop, RateControl& rc) {
  RateTexts out;
  // Refinement sends extra data, so it runs only while the last delay step found the link quiet.
  // Losing that ends it until the next new frame.
  if (rc.controller() != Controller::DelayBased || !rc.gcc().quiet) {
    finish(w, loop, rc, out);
    return out;
  }
  if (!w.idle_since_ms) w.idle_since_ms = loop.now_ms;
  if (w.finished) return out;
  if (loop.now_ms < *w.idle_since_ms || loop.now_ms - *w.idle_since_ms < kRefineIdleMs) return out;

  if (w.passes > 0) {
    if (w.last_size != 0) {
      const std::uint64_t size = w.last_size;
      // Cleared so that a packet is judged once, although several steps may go by before the next
      // pass.
      w.last_size = 0;
      w.small_streak = size < kRefineSmallBytes ? w.small_streak + 1 : 0;
      const std::uint64_t target = static_cast<std::uint64_t>(std::max(rc.target_kbps(), 0));
      if (size > std::max(kRefineBudgetFloorBytes, kRefineBudgetBytesPerKbps * target)) {
        w.overspent = true;
        // At the lowest index there is nothing to step back to, so an oversized packet ends the
        // refinement.
        if (w.q_index == 0) {
          finish(w, loop, rc, out);
          return out;
        }
        // The pass count has already gone up, so a step back after index 2 gives 3 - 1 and repeats
        // 2, while one after index 5 gives 5 - 1 and goes down to 4.
        w.backsteps += 1;
        w.last_pass_ms = loop.now_ms;
        return out;
      }
    }
    // Further passes stop paying off after two small packets in a row or once the quantiser is
    // fine enough; the pass limit ends the rest.
    if (w.small_streak >= 2 || (loop.last_q && *loop.last_q < kRefineFineQ) || w.passes >= kRefineMaxPasses) {
      finish(w, loop, rc, out);
      return out;
    }
    if (loop.now_ms < w.last_pass_ms || loop.now_ms - w.last_pass_ms < kRefinePassGapMs) return out;
  }
  pass(w, loop, rc, out);
  return out;
}

RateTexts refine_frame_step(RefineWindow& w, RefineLoop& loop, RateControl& rc, bool new_frame,
                            bool refine_enabled) {
  // Switching refinement off is handled like a new frame, which also closes a window still open.
  return new_frame || !refine_enabled ? refine_new_frame(w, loop, rc) : refine_step(w, loop, rc);
}

RateTexts refine_end_window(RefineWindow& w, RefineLoop& loop, RateControl& rc) {
  RateTexts out;
  w.open = false;
  if (RefineEncoder* encoder = loop.encoder) {
    // The passes changed the encoder's quantiser limit and bit rate, so both are put back for the
    // ordinary frames that follow.
    restore_max_q(*encoder, loop.max_q_base, out);
    const std::int32_t rate = rc.bitrate_kbps();
    if (rate > 0 && rate != encoder->last_bitrate()) encoder->set_bitrate(rate);
  }
  if (w.frames > 0) {
    const std::uint64_t window_ms = std::max<std::uint64_t>(
        loop.now_ms > w.first_frame_ms ? loop.now_ms - w.first_frame_ms : 0, 1);
    std::optional<std::int32_t> adopted;
    GccState& gcc = rc.gcc();
    // The passes double as a bandwidth probe: with 4000 kbit/s received, the candidate is 3400, or
    // the cap if lower. It is adopted only above the present target, after at least two frames
    // over 500 ms on a quiet link.
    const double cand = std::min(kProbeShare * gcc.rx_kbps, static_cast<double>(rc.cap_kbps()));
    if (w.frames >= 2 && rc.controller() == Controller::DelayBased && window_ms >= kProbeMinWindowMs && gcc.quiet &&
        gcc.rx_kbps >= kProbeMinRxKbps && cand > gcc.target_kbps) {
      capacity_update(gcc, gcc.rx_kbps);
      // std::clamp needs its upper bound to be no less than the lower one, so a cap below the
      // floor is raised to it.
      const std::int32_t next = std::clamp(to_int32(cand), kGccFloorKbps, std::max(rc.cap_kbps(), kGccFloorKbps));
      rc.adopt_target(next);
      adopted = next;
    }
    out.log_lines.push_back(fmt::format("[refine] window done: {} frames {}B in {}ms (q={} probe={:.0f}kbps adopted={}{})",
                                        w.frames, w.bytes, window_ms, optional_text(loop.last_q), gcc.rx_kbps,
                                        optional_text(adopted), w.overspent ? " OVERSPENT" : ""));
  }
  w.frames = 0;
  w.bytes = 0;
  loop.last_q.reset();
  w.last_size = 0;
  return out;
}

}  // namespace kelvora::ratectl
