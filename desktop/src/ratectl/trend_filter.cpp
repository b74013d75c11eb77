// The trend filter: accumulated, smoothed delay and its least-squares slope.
#include "desktop/ratectl/trend_filter.h"

#include <algorithm>

namespace kelvora::ratectl {
namespace {

constexpr double kDelaySmoothing = 0.9;

// Subtracts the means before summing, so the points (0,0), (10,2), (20,4) give 40 / 200 = 0.2. The
// result is 0 when every x is the same, which avoids a division by zero.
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

void add_delay_sample(GccState& s, std::uint64_t now_ms, double delay_ms) {
  s.acc_delay_ms += delay_ms;
  // Smooths the running total rather than the single delay, so acc_delay_ms has to be updated
  // first.
  s.smoothed_delay_ms = kDelaySmoothing * s.smoothed_delay_ms + (1.0 - kDelaySmoothing) * s.acc_delay_ms;
  const double now = static_cast<double>(now_ms);
  if (!s.first_sample_ms) s.first_sample_ms = now;
  // x is the time since the first sample, so the window starts at 0.
  s.window.push_back({now - *s.first_sample_ms, s.smoothed_delay_ms});
  if (s.window.size() > kGccTrendWindow) s.window.erase(s.window.begin());
}

std::optional<double> delay_trend(const GccState& s) {
  const std::size_t n = s.window.size();
  // One point has no slope.
  if (n < 2) return std::nullopt;
  return window_slope(s.window) * static_cast<double>(std::min(n, kGccTrendWindow)) * 4.0;
}

}  // namespace kelvora::ratectl
