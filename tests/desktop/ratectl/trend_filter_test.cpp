// Tests of the trend filter: accumulation, smoothing, the window and the trend.
#include "desktop/ratectl/trend_filter.h"

#include <gtest/gtest.h>

namespace kelvora::ratectl {
namespace {

TEST(GccTrendFilter, SamplesAreAccumulatedSmoothedAndKeptForTheLastTwenty) {
  GccState s;
  add_delay_sample(s, 1000, 1.0);
  add_delay_sample(s, 1010, 1.0);
  EXPECT_DOUBLE_EQ(s.acc_delay_ms, 2.0);
  ASSERT_EQ(s.window.size(), 2u);
  // Times are kept relative to the first sample, so 1000 becomes 0.
  EXPECT_EQ(s.window[0].x, 0.0);
  EXPECT_DOUBLE_EQ(s.window[0].y, 0.1);                     // 0.9 × 0 + 0.1 × 1
  EXPECT_EQ(s.window[1].x, 10.0);
  // Smoothing works on the accumulated delay, now 2.0, not on the new sample: 0.09 + 0.2 = 0.29.
  EXPECT_DOUBLE_EQ(s.window[1].y, 0.9 * 0.1 + 0.1 * 2.0);
  // Adds 23 samples for 25 in all; the five oldest, at 0 to 40, drop out.
  for (std::uint64_t t = 1020; t < 1250; t += 10) add_delay_sample(s, t, 1.0);
  ASSERT_EQ(s.window.size(), kGccTrendWindow);
  EXPECT_EQ(s.window.front().x, 50.0) << "the oldest samples leave the window";
}

TEST(GccTrendFilter, TrendIsTheSlopeScaledByTheSampleCountAndFour) {
  GccState s;
  EXPECT_FALSE(delay_trend(s).has_value());
  s.window = {{0, 0}};
  EXPECT_FALSE(delay_trend(s).has_value()) << "one sample has no slope";
  s.window = {{0, 0}, {100, 0.5}};
  ASSERT_TRUE(delay_trend(s).has_value());
  EXPECT_DOUBLE_EQ(*delay_trend(s), 0.005 * 2 * 4);
  s.window = {{0, 3}, {0, 5}};
  // Equal times leave nothing to divide by, so the trend is zero, yet still present, unlike with a
  // single sample.
  EXPECT_EQ(*delay_trend(s), 0.0) << "samples of one time have no slope";
}

}  // namespace
}  // namespace kelvora::ratectl
