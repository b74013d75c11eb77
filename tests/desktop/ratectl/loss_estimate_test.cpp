// Tests of the loss estimate and its rule on the rate.
#include "desktop/ratectl/loss_estimate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

TEST(GccStep, LossWindowNeedsTwentyRecordsOrOneSecond) {
  GccState s;
  std::vector<TwccResult> recs = Feedback(10'000, 0).packets(19);
  recs[3].received = false;
  gcc_take_feedback(s, 100, recs);
  EXPECT_EQ(s.loss, 0.0);
  EXPECT_EQ(s.loss_total, 19u);
  gcc_take_feedback(s, 200, Feedback(10'000, 0).packets(1));
  EXPECT_DOUBLE_EQ(s.loss, 0.7 * 1.0 / 20.0);
  EXPECT_EQ(s.loss_total, 0u);
  EXPECT_EQ(s.loss_start_ms, 200u);

  // Four records over a second: the loss halves.
  const double before = s.loss;
  gcc_take_feedback(s, 700, Feedback(10'000, 0).packets(2));
  gcc_take_feedback(s, 1200, Feedback(10'000, 0).packets(2));
  EXPECT_DOUBLE_EQ(s.loss, before * 0.5);

  // More than four: blended.
  std::vector<TwccResult> five = Feedback(10'000, 0).packets(5);
  five[0].received = false;
  gcc_take_feedback(s, 1300, five);
  gcc_take_feedback(s, 2200, {});
  EXPECT_DOUBLE_EQ(s.loss, (1.0 - 0.7) * before * 0.5 + 0.7 * 1.0 / 5.0);
}

TEST(GccStep, HeavyLossCutsTheIncreaseThenHoldsItDownForThreeSeconds) {
  GccState s = settled(1000);
  s.loss = 0.2;
  s.loss_total = 0;
  GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  // loss stays 0.2: one record, window younger than 1000 ms
  EXPECT_DOUBLE_EQ(s.loss, 0.2);
  EXPECT_EQ(r.reason, "loss");
  const std::int32_t increased = to_int32(2500 * std::pow(1.08, 0.1));
  EXPECT_EQ(s.target_kbps, to_int32(0.85 * increased));
  EXPECT_EQ(s.last_loss_cut_ms, 1000u);
  EXPECT_FALSE(s.quiet);

  s.loss = 0.05;
  r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-holddown");
  s.loss = 0.0;
  r = gcc_step(s, input(3999), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-holddown");
  r = gcc_step(s, input(4000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason.rfind("increase", 0), 0u) << r.reason;
}

// The loss estimate keeps the loss of one episode for a few feedback windows: cutting at every
// 100 ms step while it did took 1607 kbit/s to the 600 floor within a second on a shaped link.
TEST(GccStep, HeavyLossCutsAtMostOnceEveryThreeHundredMilliseconds) {
  GccState s = settled(1000);
  std::vector<std::int32_t> targets;
  for (std::uint64_t now = 1000; now <= 1600; now += 100) {
    s.loss = 0.3;
    s.loss_total = 0;
    gcc_step(s, input(now), Feedback(10'000, 0).packets(1));
    targets.push_back(s.target_kbps);
  }
  // Cuts at 1000, 1300 and 1600 ms; the steps between hold.
  const std::int32_t first = targets[0];
  EXPECT_LT(first, 2500);
  EXPECT_EQ(targets[1], first);
  EXPECT_EQ(targets[2], first);
  EXPECT_EQ(targets[3], to_int32(0.85 * first));
  EXPECT_EQ(targets[5], targets[3]);
  EXPECT_EQ(targets[6], to_int32(0.85 * targets[3]));
}

TEST(GccStep, ModerateLossHoldsAnIncrease) {
  GccState s = settled(1000);
  s.loss = 0.05;
  const GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-hold");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.target_kbps, 2500);
  EXPECT_FALSE(s.quiet);
}

}  // namespace
}  // namespace kelvora::ratectl
