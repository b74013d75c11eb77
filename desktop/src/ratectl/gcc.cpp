// The delay-based controller's estimator stages, in the order a step runs them.
#include "desktop/ratectl/gcc.h"

#include <algorithm>
#include <vector>

#include "desktop/ratectl/adaptive_threshold.h"
#include "desktop/ratectl/arrival_groups.h"
#include "desktop/ratectl/loss_estimate.h"
#include "desktop/ratectl/overuse_detector.h"
#include "desktop/ratectl/received_rate.h"
#include "desktop/ratectl/trend_filter.h"

namespace kelvora::ratectl {

const char* usage_text(BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::Underuse: return "underuse";
    case BandwidthUsage::Overuse: return "overuse";
    case BandwidthUsage::Normal: break;
  }
  return "normal";
}

// Each record counts towards loss, but a lost packet goes no further, so it adds neither bytes nor
// a delay sample.
void gcc_take_feedback(GccState& s, std::uint64_t now_ms, std::span<const TwccResult> records) {
  std::vector<TwccResult> sorted(records.begin(), records.end());
  // group_packet measures each packet against the current group's first send time, and one sent
  // before that counts as zero span and joins the group. Sorting by send time keeps groups in send
  // order; equal times fall back to the sequence number.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TwccResult& a, const TwccResult& b) {
    return a.send_us != b.send_us ? a.send_us < b.send_us : a.seq < b.seq;
  });
  for (const auto& r : sorted) {
    count_reported(s, now_ms, r);
    if (!r.received) continue;
    count_received(s, now_ms, r);
    if (const std::optional<double> delay_ms = group_packet(s, r)) add_delay_sample(s, now_ms, *delay_ms);
  }
  update_received_rate(s, now_ms);
  update_loss(s, now_ms);
}

void gcc_detect(GccState& s, std::uint64_t now_ms) {
  const std::optional<double> trend = delay_trend(s);
  // Without a trend, the usage state and the threshold stay as the last step left them.
  if (!trend) return;
  detect_overuse(s, now_ms, *trend);
  adapt_threshold(s, now_ms, *trend);
}

}  // namespace kelvora::ratectl
