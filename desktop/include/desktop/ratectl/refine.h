// Idle refinement: while the screen stands still, the last converted frame is encoded again
// and again with a lower highest quantizer (finer quality) and a higher bit rate, at most every
// 250 ms, and sent like any frame. It stops when the picture is fine enough, frames become tiny
// or too big, after 24 passes, or when the screen moves again. The refinement frames also show
// what the link can carry: when the window ends, a received rate clearly above the delay-based
// target becomes the new target (the probe).
//
// It runs only under the delay-based controller while that controller reports a quiet link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <desktop/ratectl/rate_control.h>
#include <desktop/ratectl/rate_control_types.h>

namespace kelvora::ratectl {

// Highest quantizer of each refinement level.
inline constexpr std::array<std::int32_t, 6> kRefineQuality{58, 52, 44, 36, 30, 26};
inline constexpr std::uint64_t kRefineIdleMs = 350;      // still time before the first pass
inline constexpr std::uint64_t kRefinePassGapMs = 250;   // least time between passes
inline constexpr std::uint32_t kRefineMaxPasses = 24;
inline constexpr std::uint64_t kRefineSmallBytes = 2000;
inline constexpr std::uint64_t kRefineBudgetFloorBytes = 16000;
inline constexpr std::uint64_t kRefineBudgetBytesPerKbps = 50;
inline constexpr std::int32_t kRefineFineQ = 27;         // a quantizer below this is fine enough

// The result of one refinement encode.
struct RefineEncode {
  enum class Kind { Packet, NoPacket, Error };
  Kind kind = Kind::NoPacket;
  std::uint64_t size = 0;   // packet bytes
  std::string error;        // the encoder's error text
};

// The loop's encoder, with its sender, as refinement uses it.
class RefineEncoder {
 public:
  virtual ~RefineEncoder() = default;
  virtual std::uint64_t width() const = 0;
  virtual std::uint64_t height() const = 0;
  // The last bit rate the encoder accepted.
  virtual std::int32_t last_bitrate() const = 0;
  // None when applied, else the encoder's error text.
  virtual std::optional<std::string> set_max_q(std::int32_t q) = 0;
  // True when applied; last_bitrate() then gives kbps.
  virtual bool set_bitrate(std::int32_t kbps) = 0;
  // Encodes without forcing a keyframe, lasting `duration` ticks; a packet is handed to the video
  // sender.
  virtual RefineEncode encode_and_send(std::span<const std::uint8_t> i420, std::int64_t pts,
                                       std::int64_t duration) = 0;
  virtual std::optional<std::int32_t> last_quantizer() const = 0;
};

// What refinement reads and writes of the encode loop at one tick.
struct RefineLoop {
  std::uint64_t now_ms;
  std::int32_t max_q_base;                        // the encoder's usual highest quantizer
  const std::vector<std::uint8_t>* last_i420;     // the last converted frame, or null
  std::uint64_t last_width;                       // its size
  std::uint64_t last_height;
  RefineEncoder* encoder;                         // null when there is none
  std::int64_t& pts;                              // advanced by every pass
  std::optional<std::int32_t>& last_q;            // set by passes, cleared by a window end
};

// The refinement window of the current still period (cleared at every capture start).
struct RefineWindow {
  std::optional<std::uint64_t> idle_since_ms;
  bool open = false;          // a pass was started since the last new frame
  bool finished = false;      // a stop rule ended the window
  bool overspent = false;     // a refinement frame was over the budget
  std::uint32_t passes = 0;
  std::uint32_t small_streak = 0;
  std::uint32_t backsteps = 0;
  std::uint32_t q_index = 0;
  std::uint64_t last_pass_ms = 0;
  std::uint64_t last_size = 0;  // 0 once judged or when the pass gave no packet
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t first_frame_ms = 0;

  // The passes of the open window for the telemetry, 0 when none is open.
  std::uint32_t passes_shown() const { return open && !finished ? passes : 0; }
};

// Frame step with a new frame, or at any frame step while refinement is off: a fresh idle
// period; an open window ends.
RateTexts refine_new_frame(RefineWindow& window, RefineLoop& loop, RateControl& rc);

// Frame step without a new frame while refinement is on.
RateTexts refine_step(RefineWindow& window, RefineLoop& loop, RateControl& rc);

// The refinement part of the frame step: refine_new_frame when a new frame came (call it
// before processing the frame) or refinement is off, else refine_step.
RateTexts refine_frame_step(RefineWindow& window, RefineLoop& loop, RateControl& rc, bool new_frame,
                            bool refine_enabled);

// Ends the window: the encoder goes back to its usual quantizer and bit rate, and a window
// that sent frames writes its line and may adopt the probed rate.
RateTexts refine_end_window(RefineWindow& window, RefineLoop& loop, RateControl& rc);

}  // namespace kelvora::ratectl
