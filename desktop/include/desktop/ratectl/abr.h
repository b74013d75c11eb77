// The loss-based rate controller ("abr"): works from the statistics the viewer reports every
// few seconds. Two bad reports in a row cut the target by 30 %; a run of good ones probes
// upwards by 10 %; every failed probe doubles the run needed for the next one (up to 48).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace kelvora::ratectl {

inline constexpr std::int32_t kAbrFloorKbps = 1000;
inline constexpr std::uint32_t kAbrMaxBackoff = 4;

// Kept for the whole encode loop; all zero at start.
struct AbrState {
  std::uint64_t last_change_ms = 0;
  std::int32_t target_kbps = 0;  // 0: not set yet
  std::uint32_t good = 0;
  std::uint32_t bad = 0;
  std::uint32_t backoff = 0;     // 0 … 4
  bool changed = false;
  bool probing = false;
  bool stale_logged = false;
};

// One step's view of the viewer's report.
struct AbrSample {
  std::uint64_t now_ms = 0;
  std::int32_t cap_kbps = 0;
  std::uint32_t lost = 0;
  float rx_fps = 0;
  float enc_fps = 0;
  std::uint32_t jb = 0;
  bool fresh = false;            // a new report arrived within the last 6000 ms
};

namespace abr {
struct Hold {
  bool operator==(const Hold&) const = default;
};
struct NoSample {
  bool operator==(const NoSample&) const = default;
};
struct Decrease {
  std::int32_t kbps = 0;
  std::string_view reason;       // "loss" or "rx-deficit"
  bool operator==(const Decrease&) const = default;
};
struct Increase {
  std::int32_t kbps = 0;
  bool operator==(const Increase&) const = default;
};
}  // namespace abr

using AbrDecision = std::variant<abr::Hold, abr::NoSample, abr::Decrease, abr::Increase>;

// Decides on one sample; pure apart from updating the state.
AbrDecision abr_step(AbrState& state, const AbrSample& sample);

}  // namespace kelvora::ratectl
