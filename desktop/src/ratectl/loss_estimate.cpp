// The delay-based controller's loss estimate and its rule on the rate.
#include "desktop/ratectl/loss_estimate.h"

#include <algorithm>

namespace kelvora::ratectl {
namespace {

constexpr std::uint32_t kLossMinRecords = 20;
constexpr std::uint64_t kLossWindowMs = 1000;
constexpr double kLossWeight = 0.7;
constexpr std::uint64_t kLossCutEveryMs = 300;

}  // namespace

void count_reported(GccState& s, const TwccResult& r) {
  s.loss_total += 1;
  if (!r.received) s.loss_lost += 1;
}

void update_loss(GccState& s, std::uint64_t now_ms) {
  if (!s.loss_started) {
    s.loss_started = true;
    s.loss_start_ms = now_ms;
  }
  const auto blend = [&] {
    s.loss = (1.0 - kLossWeight) * s.loss +
             kLossWeight * static_cast<double>(s.loss_lost) / static_cast<double>(s.loss_total);
  };
  if (s.loss_total >= kLossMinRecords) {
    blend();
  } else if (now_ms >= s.loss_start_ms && now_ms - s.loss_start_ms >= kLossWindowMs) {
    if (s.loss_total <= 4) s.loss *= 0.5;
    else blend();
  } else {
    return;
  }
  s.loss_total = 0;
  s.loss_lost = 0;
  s.loss_start_ms = now_ms;
}

RateDecision apply_loss(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T,
                        RateDecision d) {
  // One loss cut per 300 ms, as browser senders do: the loss estimate holds the loss a cut answered
  // for a few feedback windows more, and a cut at every step took the target to the floor.
  const bool cut_lately = s.last_loss_cut_ms != 0 && now_ms >= s.last_loss_cut_ms &&
                          now_ms - s.last_loss_cut_ms < kLossCutEveryMs;
  if (s.loss > 0.1 && !cut_lately) {
    const std::int32_t cut = gcc_clamp(to_int32(std::min(1.0 - 0.5 * s.loss, 0.85) * d.kbps), cap_kbps);
    if (cut < d.kbps) {
      s.last_loss_cut_ms = now_ms;
      if (s.rx_kbps > 0) capacity_update(s, s.rx_kbps);
      d = {cut, "loss"};
    }
  } else if (s.loss > 0.02 && d.reason.starts_with("increase")) {
    d = {gcc_clamp(T, cap_kbps), "loss-hold"};
  }
  return d;
}

}  // namespace kelvora::ratectl
