/*
 * Steers a target bitrate from samples of loss and frame rates, cutting it by 30 % after repeated
 * bad samples and raising it by 10 % after a longer good run. The caller keeps one AbrState across
 * calls, because the runs, the hold time and the backoff live there. Cuts and raises share the
 * same hold time.
 */
#include "desktop/ratectl/abr.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora::ratectl {
namespace {

constexpr std::uint64_t kAbrHoldMs = 3000;
constexpr std::uint32_t kBadLost = 4;
constexpr float kMinEncFps = 10.0f;
constexpr std::uint32_t kProbeRun = 3;

// A 32-bit float product truncated into signed 32 bits: 0 for a value that is not a number,
// the nearest bound beyond the range.
std::int32_t truncate_f32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

AbrDecision abr_step(AbrState& s, const AbrSample& sample) {
  // A target of 0 means unset and starts at the cap; a lowered cap applies at once, without the
  // hold time.
  if (s.target_kbps == 0 || s.target_kbps > sample.cap_kbps) s.target_kbps = sample.cap_kbps;
  if (!sample.fresh) {
    s.good = 0;
    s.bad = 0;
    return abr::NoSample{};
  }
  s.stale_logged = false;
  // The first change need not wait. A clock that steps back counts as too early instead of
  // wrapping the unsigned difference.
  const bool time_ok =
      !s.changed || (sample.now_ms >= s.last_change_ms && sample.now_ms - s.last_change_ms >= kAbrHoldMs);
  const bool bad = sample.lost > kBadLost || (sample.enc_fps >= kMinEncFps && sample.enc_fps * 0.5f > sample.rx_fps);

  if (bad) {
    s.good = 0;
    // The first bad sample after a raise, however late, marks that raise as failed; clearing the
    // flag stops it from counting twice.
    if (s.probing) {
      s.probing = false;
      s.backoff = std::min(s.backoff + 1, kAbrMaxBackoff);
    }
    s.bad += 1;
    if (s.bad >= 2 && s.target_kbps > kAbrFloorKbps && time_ok) {
      const std::int32_t next = std::max(kAbrFloorKbps, truncate_f32(static_cast<float>(s.target_kbps) * 0.7f));
      s.target_kbps = next;
      s.bad = 0;
      s.changed = true;
      s.last_change_ms = sample.now_ms;
      return abr::Decrease{next, sample.lost >= 5 ? "loss" : "rx-deficit"};
    }
    return abr::Hold{};
  }

  s.bad = 0;
  s.good += 1;
  // Each failed raise doubles the good run needed, from 3 to 6 to 12, until the backoff limit.
  const std::uint32_t needed = kProbeRun << std::min(s.backoff, kAbrMaxBackoff);
  if (s.good >= needed && s.target_kbps < sample.cap_kbps && time_ok) {
    const std::int32_t raised = truncate_f32(static_cast<float>(s.target_kbps) * 1.1f);
    const std::int32_t next = std::min(sample.cap_kbps, raised);
    s.target_kbps = next;
    s.good = 0;
    s.changed = true;
    s.probing = true;
    s.last_change_ms = sample.now_ms;
    if (raised >= sample.cap_kbps) s.backoff = 0;
    return abr::Increase{next};
  }
  return abr::Hold{};
}

}  // namespace kelvora::ratectl
