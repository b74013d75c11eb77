// Tests of the overuse detector's adaptive threshold.
#include "desktop/ratectl/adaptive_threshold.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

TEST(GccStep, ThresholdAdaptsTowardsTheTrendWithinSixToSixHundred) {
  GccState s;
  s.window = {{0, 0}, {100, 0.5}};  // slope 0.005, trend 0.04
  s.last_threshold_ms = 999;
  gcc_detect(s, 1000);
  EXPECT_NEAR(s.threshold, 12.5 + 0.039 * (0.04 - 12.5) * 1, 1e-9);
  EXPECT_EQ(s.state, BandwidthUsage::Normal);

  s.window = {{0, 0}, {100, 1000}};  // a trend far beyond threshold + 15: no adaptation
  const double before = s.threshold;
  gcc_detect(s, 1100);
  EXPECT_EQ(s.threshold, before);
  EXPECT_EQ(s.last_threshold_ms, 1100u);
  EXPECT_EQ(s.overuse_count, 1u);
  EXPECT_EQ(s.state, BandwidthUsage::Normal) << "one evaluation is not a run";
  gcc_detect(s, 1105);
  EXPECT_EQ(s.state, BandwidthUsage::Normal) << "a run shorter than 10 ms";
  gcc_detect(s, 1110);
  EXPECT_EQ(s.state, BandwidthUsage::Overuse);

  GccState up;  // over the threshold by less than 15: rises slowly
  up.window = {{0, 0}, {100, 250}};  // slope 2.5, trend 20
  up.last_threshold_ms = 1;
  gcc_detect(up, 11);
  EXPECT_NEAR(up.threshold, 12.5 + 0.0087 * 7.5 * 10, 1e-9);

  GccState low;  // the time step is capped at 100 ms and the threshold at 6
  low.window = {{0, 0}, {100, 0}};
  low.last_threshold_ms = 1;
  gcc_detect(low, 5001);
  EXPECT_EQ(low.threshold, 6.0);
  GccState first;  // no earlier adaptation: no time step
  first.window = {{0, 0}, {100, 0}};
  gcc_detect(first, 5000);
  EXPECT_EQ(first.threshold, 12.5);
}

}  // namespace
}  // namespace kelvora::ratectl
