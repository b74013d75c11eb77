// Tests of the overuse detector over a rising and a falling delay trend.
#include "desktop/ratectl/overuse_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

TEST(GccStep, RisingDelayTrendIsOveruseAndCutsOncePerEpisode) {
  GccState s;
  Feedback fb(10'000, 5'000);  // 5 ms more delay per 10 ms sent
  std::vector<GccStepResult> steps;
  std::uint64_t now = 100;
  for (; now <= 1500 && s.state != BandwidthUsage::Overuse; now += 100) {
    const double rx_before = s.rx_kbps;
    const std::int32_t before = s.target_kbps;
    steps.push_back(gcc_step(s, input(now), fb.packets(10)));
    if (s.state == BandwidthUsage::Overuse) {
      EXPECT_EQ(steps.back().reason, "overuse");
      const double x = s.rx_kbps > 0 ? s.rx_kbps : before;
      EXPECT_EQ(s.target_kbps, std::min(before, gcc_clamp(to_int32(std::max(0.85 * x, 600.0)), 12000))) << rx_before;
      EXPECT_EQ(s.last_action, RateAction::Decrease);
      ASSERT_TRUE(s.capacity.has_value());
      EXPECT_DOUBLE_EQ(s.capacity->mean_kbps, x);
      EXPECT_FALSE(s.quiet);
    }
  }
  ASSERT_EQ(s.state, BandwidthUsage::Overuse) << "no overuse within 1.5 s";
  ASSERT_GE(steps.size(), 3u) << "overuse needs a run of two evaluations at least 10 ms apart";

  // While the delay keeps rising the detector stays in overuse and holds the target.
  const std::int32_t cut = s.target_kbps;
  for (int i = 0; i < 3; ++i, now += 100) {
    const GccStepResult r = gcc_step(s, input(now), fb.packets(10));
    if (s.state != BandwidthUsage::Overuse) break;
    EXPECT_EQ(r.reason, "hold");
    EXPECT_EQ(s.target_kbps, cut);
  }

  // A flat delay ends the episode and the increase resumes.
  Feedback flat(10'000, 0);
  bool left = false;
  for (int i = 0; i < 30 && !left; ++i, now += 100) {
    const GccStepResult r = gcc_step(s, input(now), flat.packets(10));
    left = s.state != BandwidthUsage::Overuse;
  }
  EXPECT_TRUE(left);
}

TEST(GccStep, FallingDelayTrendIsUnderuseAndHoldsTheTarget) {
  GccState s;
  Feedback fb(10'000, -5'000);
  std::uint64_t now = 100;
  GccStepResult r;
  for (; now <= 1500 && s.state != BandwidthUsage::Underuse; now += 100) r = gcc_step(s, input(now), fb.packets(10));
  ASSERT_EQ(s.state, BandwidthUsage::Underuse);
  EXPECT_EQ(r.reason, "underuse");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.last_action, RateAction::Hold);
  EXPECT_FALSE(s.quiet);
}

}  // namespace
}  // namespace kelvora::ratectl
