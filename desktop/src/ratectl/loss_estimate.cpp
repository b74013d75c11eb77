// The delay-based controller's loss estimate and its rule on the rate.
#include "desktop/ratectl/loss_estimate.h"

#include <algorithm>
#include <limits>

namespace kelvora::ratectl {
namespace {

constexpr std::uint32_t kLossMinRecords = 20;
constexpr std::uint64_t kLossWindowMs = 1000;
constexpr double kLossWeight = 0.7;
constexpr std::uint64_t kLossCutEveryMs = 300;
constexpr std::uint64_t kMaxLoopMs = 1ull << 40;  // keeps the loop time in µs within 64 bits

// The loop's time in µs, on the scale of the send times.
std::int64_t loop_time_us(std::uint64_t now_ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, kMaxLoopMs) * 1000);
}

std::int64_t send_time_us(const TwccResult& r) {
  return r.send_us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(r.send_us);
}

}  // namespace

void count_reported(GccState& s, std::uint64_t now_ms, const TwccResult& r) {
  s.loss_total += 1;
  if (!r.received) s.loss_lost += 1;
  // The send times count on the feedback's own clock: the least gap to the loop's clock seen
  // so far (the clocks' offset plus the quickest feedback) maps a loop time onto it.
  const std::int64_t send_us = send_time_us(r);
  const std::int64_t lag_us = loop_time_us(now_ms) - send_us;
  if (!s.send_lag_us || lag_us < *s.send_lag_us) s.send_lag_us = lag_us;
  if (s.last_loss_cut_ms == 0 || send_us < s.loss_cut_send_us) return;
  s.cut_total += 1;
  if (!r.received) s.cut_lost += 1;
}

void update_loss(GccState& s, std::uint64_t now_ms) {
  if (!s.loss_started) {
    s.loss_started = true;
    s.loss_start_ms = now_ms;
  }
  const auto blend = [](double& loss, std::uint32_t lost, std::uint32_t total) {
    loss = (1.0 - kLossWeight) * loss + kLossWeight * static_cast<double>(lost) / static_cast<double>(total);
  };
  if (s.loss_total >= kLossMinRecords) {
    blend(s.loss, s.loss_lost, s.loss_total);
  } else if (now_ms >= s.loss_start_ms && now_ms - s.loss_start_ms >= kLossWindowMs) {
    if (s.loss_total <= 4) s.loss *= 0.5;
    else blend(s.loss, s.loss_lost, s.loss_total);
  } else {
    return;
  }
  // The packets sent since the last cut, in the same windows; a window without any leaves it.
  if (s.cut_total > 0) blend(s.loss_after_cut, s.cut_lost, s.cut_total);
  s.loss_total = 0;
  s.loss_lost = 0;
  s.cut_total = 0;
  s.cut_lost = 0;
  s.loss_start_ms = now_ms;
}

RateDecision apply_loss(GccState& s, std::uint64_t now_ms, std::int32_t cap_kbps, std::int32_t T,
                        RateDecision d) {
  // One loss cut per 300 ms, as browser senders do; and after a cut, a further one only for loss
  // of the packets sent after it. The packets already sent when a cut came are lost to the same
  // overflow for a window or two more, and the estimate holds their loss for a few windows after
  // that: each of those windows cut again, five or six cuts for one overflow of a link's queue.
  const bool cut_lately = loss_cut_within(s, now_ms, kLossCutEveryMs);
  // Only within the cut's holddown: a send time out of line with the others must not keep the
  // packets after it from counting as sent after the cut for ever.
  const bool answered = loss_cut_within(s, now_ms, kLossHolddownMs) && s.loss_after_cut <= 0.1;
  if (s.loss > 0.1 && !cut_lately && !answered) {
    const std::int32_t cut = gcc_clamp(to_int32(std::min(1.0 - 0.5 * s.loss, 0.85) * d.kbps), cap_kbps);
    if (cut < d.kbps) {
      s.last_loss_cut_ms = now_ms;
      s.loss_cut_send_us = loop_time_us(now_ms) - s.send_lag_us.value_or(0);
      s.cut_total = 0;
      s.cut_lost = 0;
      s.loss_after_cut = 0;
      if (s.rx_kbps > 0) capacity_update(s, s.rx_kbps);
      d = {cut, "loss"};
    }
  } else if (s.loss > 0.02 && d.reason.starts_with("increase")) {
    d = {gcc_clamp(T, cap_kbps), "loss-hold"};
  }
  return d;
}

}  // namespace kelvora::ratectl
