// The rate controllers' telemetry texts for the viewer (sent on the data channel as JSON).
// Both controllers' events carry "t":"abr"; the delay-based ones add "cc":"gcc".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::ratectl {

// The values of one delay-based report.
struct GccReport {
  std::int32_t cap_kbps = 0;
  double cpu_ms = 0;          // smoothed per-frame work time
  double enc_fps = 0;
  std::uint32_t fps = 0;      // frames per second after the frame division
  std::uint32_t jb = 0;
  std::int32_t kbps = 0;      // the target after the step
  double loss_pct = 0;
  std::uint32_t lost = 0;
  double meas_kbps = 0;       // received rate
  std::string prio;
  double pulled_fps = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t q = -1;        // last quantizer, -1 when none
  std::string reason;
  std::uint32_t refine = 0;
  double rx_fps = 0;
  std::string usage;
};

// The delay-based event: a compact JSON object with its keys in byte order.
std::string capture_event_json(const GccReport& report, std::string_view event);

// The values of one loss-based event.
struct AbrEvent {
  std::string_view ev;        // "hold", "cut" or "probe"
  std::int32_t kbps = 0;
  std::uint32_t fps = 0;
  std::string_view reason;    // empty, "loss" or "rx-deficit"
  std::uint32_t lost = 0;
  float rx_fps = 0;
  float enc_fps = 0;
  std::uint32_t jb = 0;
  std::int32_t cap_kbps = 0;
};

// The loss-based event text (plain substitution into a fixed template).
std::string abr_event_text(const AbrEvent& event);

// The notice that the delay-based controller gave way for lack of feedback.
inline constexpr std::string_view kFallbackText = R"({"t":"cc","ev":"fallback","reason":"no-twcc"})";

}  // namespace kelvora::ratectl
