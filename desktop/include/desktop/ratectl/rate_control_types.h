// Small types shared by the host's rate controllers and the encode loop that drives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::ratectl {

// Which controller sets the encoder's target bit rate.
enum class Controller {
  DelayBased,  // "gcc (delay-based)": transport-wide feedback, the default
  LossBased,   // "abr (loss-based)": the viewer's statistics reports
};

// The name of a controller as the "[cc] controller" line shows it.
const char* controller_name(Controller controller);

// The viewer's last statistics report, read field by field from the session's ViewerStats.
struct ViewerReport {
  std::uint64_t seq = 0;      // reports applied so far; a change means a fresh report
  std::uint32_t fps_x10 = 0;  // frames per second received, times ten
  std::uint32_t lost = 0;     // packets lost over the viewer's last window
  std::uint32_t jb = 0;       // jitter-buffer delay per frame, ms
  std::uint32_t link = 0;     // 0 not reported, 1 direct, 2 relayed
};

// The encode loop's values at one tick, as the controllers read them.
struct LoopSnapshot {
  std::uint64_t now_ms = 0;            // whole ms since the loop started
  std::uint32_t fps = 30;              // ticks per second (30 or 60)
  std::optional<std::int32_t> last_q;  // the encoder's last quantizer
  std::uint64_t pulled = 0;            // frames the capture thread delivered (CaptureSlot.pulled)
  ViewerReport viewer;
  // Only for the delay-based telemetry text.
  double cost_ema_ms = 0;              // smoothed per-frame work time
  std::string prio;                    // process priority name
  std::uint64_t last_width = 0;        // size of the last encoded frame
  std::uint64_t last_height = 0;
  std::uint32_t refine_passes = 0;     // passes of the open refinement window, else 0
};

// What a controller call wants written: log lines (each for log_and_print) and telemetry
// texts (each for the telemetry channel, sent without waiting and dropped when it is full),
// both in order.
struct RateTexts {
  std::vector<std::string> log_lines;
  std::vector<std::string> telemetry;

  void append(RateTexts other);
};

}  // namespace kelvora::ratectl
