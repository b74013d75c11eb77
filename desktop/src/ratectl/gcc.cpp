// The delay-based controller's estimators: packet groups and delay trend, received rate,
// loss, and the overuse detector with its adaptive threshold.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "desktop/ratectl/gcc.h"

namespace kelvora::ratectl {
namespace {

constexpr std::int64_t kGroupSpanUs = 5000;
constexpr std::int64_t kMaxDelayStepUs = 2'000'000;
constexpr double kDelaySmoothing = 0.9;
constexpr std::uint64_t kRateWindowMs = 200;
constexpr std::uint32_t kLossMinRecords = 20;
constexpr std::uint64_t kLossWindowMs = 1000;
constexpr double kLossWeight = 0.7;
constexpr std::uint64_t kOveruseRunMs = 10;

std::int64_t signed_us(std::uint64_t us) {
  return us > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(us);
}

void close_group(GccState& s, std::uint64_t now_ms) {
  if (s.prev_group) {
    const std::int64_t arrival_diff = s.group->last_arrival_us - s.prev_group->last_arrival_us;
    const std::int64_t send_diff = s.group->last_send_us - s.prev_group->last_send_us;
    const std::int64_t d = arrival_diff - send_diff;
    if (arrival_diff >= 0 && std::llabs(d) < kMaxDelayStepUs) {
      s.acc_delay_ms += static_cast<double>(d) / 1000.0;
      s.smoothed_delay_ms = kDelaySmoothing * s.smoothed_delay_ms + (1.0 - kDelaySmoothing) * s.acc_delay_ms;
      const double now = static_cast<double>(now_ms);
      if (!s.first_sample_ms) s.first_sample_ms = now;
      s.window.push_back({now - *s.first_sample_ms, s.smoothed_delay_ms});
      if (s.window.size() > kGccTrendWindow) s.window.erase(s.window.begin());
    }
  }
  s.prev_group = s.group;
}

void take_record(GccState& s, std::uint64_t now_ms, const TwccResult& r) {
  s.loss_total += 1;
  if (!r.received) {
    s.loss_lost += 1;
    return;
  }
  s.rate_bytes += r.size;
  if (!s.rate_started) {
    s.rate_started = true;
    s.rate_start_ms = now_ms;
  }
  const std::int64_t send = signed_us(r.send_us);
  if (!s.group) {
    s.group = PacketGroup{send, send, r.arrival_us};
    return;
  }
  if (std::max<std::int64_t>(send - s.group->first_send_us, 0) <= kGroupSpanUs) {
    s.group->last_send_us = std::max(s.group->last_send_us, send);
    s.group->last_arrival_us = std::max(s.group->last_arrival_us, r.arrival_us);
    return;
  }
  close_group(s, now_ms);
  s.group = PacketGroup{send, send, r.arrival_us};
}

void update_rate(GccState& s, std::uint64_t now_ms) {
  if (!s.rate_started || now_ms < s.rate_start_ms || now_ms - s.rate_start_ms < kRateWindowMs) return;
  const double rate = static_cast<double>(s.rate_bytes) * 8.0 / static_cast<double>(now_ms - s.rate_start_ms);
  s.rx_kbps = s.rx_kbps <= 0 ? rate : 0.5 * s.rx_kbps + 0.5 * rate;
  s.rate_bytes = 0;
  s.rate_start_ms = now_ms;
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

double window_slope(const std::vector<TrendPoint>& w) {
  double mx = 0, my = 0;
  for (const auto& p : w) {
    mx += p.x;
    my += p.y;
  }
  mx /= static_cast<double>(w.size());
  my /= static_cast<double>(w.size());
  double num = 0, den = 0;
  for (const auto& p : w) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) * (p.x - mx);
  }
  return den > 0 ? num / den : 0.0;
}

}  // namespace

const char* usage_text(BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::Underuse: return "underuse";
    case BandwidthUsage::Overuse: return "overuse";
    case BandwidthUsage::Normal: break;
  }
  return "normal";
}

std::int32_t to_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t gcc_clamp(std::int32_t v, std::int32_t cap_kbps) {
  const std::int32_t hi = std::max(cap_kbps, kGccFloorKbps);
  return v < kGccFloorKbps ? kGccFloorKbps : std::min(v, hi);
}

void capacity_update(GccState& s, double x) {
  if (!s.capacity) {
    s.capacity = CapacityEstimate{x, (0.1 * x) * (0.1 * x)};
    return;
  }
  s.capacity->mean_kbps = 0.95 * s.capacity->mean_kbps + 0.05 * x;
  const double dev = x - s.capacity->mean_kbps;
  s.capacity->var = 0.95 * s.capacity->var + 0.05 * dev * dev;
}

void gcc_take_feedback(GccState& s, std::uint64_t now_ms, std::span<const TwccResult> records) {
  std::vector<TwccResult> sorted(records.begin(), records.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const TwccResult& a, const TwccResult& b) {
    return a.send_us != b.send_us ? a.send_us < b.send_us : a.seq < b.seq;
  });
  for (const auto& r : sorted) take_record(s, now_ms, r);
  update_rate(s, now_ms);
  update_loss(s, now_ms);
}

void gcc_detect(GccState& s, std::uint64_t now_ms) {
  const std::size_t n = s.window.size();
  if (n < 2) return;
  const double trend = window_slope(s.window) * static_cast<double>(std::min(n, kGccTrendWindow)) * 4.0;
  if (trend > s.threshold) {
    bool long_enough = false;
    if (!s.overuse_since_ms) s.overuse_since_ms = now_ms;
    else long_enough = now_ms >= *s.overuse_since_ms && now_ms - *s.overuse_since_ms >= kOveruseRunMs;
    s.overuse_count += 1;
    if (long_enough && s.overuse_count >= 2 && trend >= s.prev_trend) {
      s.state = BandwidthUsage::Overuse;
      s.overuse_since_ms.reset();
      s.overuse_count = 0;
    }
  } else {
    s.overuse_since_ms.reset();
    s.overuse_count = 0;
    s.state = trend < -s.threshold ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
  }
  s.prev_trend = trend;

  const double magnitude = std::fabs(trend);
  if (magnitude <= s.threshold + 15.0) {
    const double k = magnitude < s.threshold ? 0.039 : 0.0087;
    const double dt = s.last_threshold_ms == 0 || now_ms < s.last_threshold_ms
                          ? 0.0
                          : static_cast<double>(std::min<std::uint64_t>(now_ms - s.last_threshold_ms, 100));
    s.threshold = std::clamp(s.threshold + k * (magnitude - s.threshold) * dt, 6.0, 600.0);
  }
  s.last_threshold_ms = now_ms;
}

}  // namespace kelvora::ratectl
