// Tests of the AIMD rate controller: the increase, the overuse cut, the floor and the cap, and its numbers.
#include "desktop/ratectl/aimd_rate_controller.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

// A fresh state has no earlier update to measure from, so the increase is worked out over 0.1 s.
// The test also fixes the exact log line and telemetry record, so a change to either format shows
// up here.
TEST(GccStep, FirstStepWithFeedbackIncreasesMultiplicativelyOverATenthOfASecond) {
  GccState s;
  GccStepInput in = input(100);
  in.enc_since_step = 3;
  // Three frames in the 100 ms step appear as 30.0 per second in the telemetry below.
  in.loop.pulled = 3;
  in.loop.prio = "Normal";
  in.loop.cost_ema_ms = 4.2;
  in.loop.last_width = 1920;
  in.loop.last_height = 1080;
  Feedback fb(10'000, 0);
  const GccStepResult r = gcc_step(s, in, fb.packets(2));
  EXPECT_EQ(r.reason, "increase-mult");
  EXPECT_TRUE(r.changed);
  // 1.08^0.1 is about 1.0077, giving 2519.3, and the fraction is dropped.
  EXPECT_EQ(r.target_kbps, 2519);  // 2500 × 1.08^0.1
  EXPECT_EQ(r.div, 1u);
  EXPECT_TRUE(r.reported);
  ASSERT_EQ(r.texts.log_lines.size(), 1u);
  EXPECT_EQ(r.texts.log_lines[0],
            "[gcc] increase-mult -> 2519 kbps fps=30 (usage=normal meas=0 rx_fps=0.0 enc_fps=30.0 jb=0ms "
            "loss=0.0% cap=12000 q=-1)");
  ASSERT_EQ(r.texts.telemetry.size(), 1u);
  EXPECT_EQ(r.texts.telemetry[0],
            R"({"cap":12000,"cc":"gcc","cpu_ms":4.2,"enc_fps":30.0,"ev":"increase-mult","fps":30,"jb":0,)"
            R"("kbps":2519,"lossPct":0.0,"lost":0,"meas":0,"prio":"Normal","pulled":30.0,"px":"1920x1080",)"
            R"("q":-1,"reason":"increase-mult","refine":0,"rx_fps":0.0,"t":"abr","usage":"normal"})");
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.report_ms, 100u);
  EXPECT_EQ(s.pulled_base, 3u);
  EXPECT_EQ(s.last_step_ms, 100u);
  EXPECT_EQ(s.last_feedback_ms, 100u);
}

TEST(GccStep, OveruseCutsToEightyFivePercentOfTheReceivedRateButNeverRaises) {
  struct Case {
    double rx_kbps;
    std::int32_t target_kbps;
  };
  // From 2500: 85 % of 2000, the 600 floor, and a received rate whose 85 % lies above the
  // target, which keeps it.
  const std::vector<Case> cases = {{2000, 1700}, {500, 600}, {3000, 2500}};
  // The cut is taken from the received rate, not from the target: 500 gives 425, which the floor
  // lifts to 600, and 3000 gives 2550, which may not raise the 2500 already set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx_kbps);
    GccState s = settled(1000);
    s.rx_kbps = c.rx_kbps;
    s.state = BandwidthUsage::Overuse;
    GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
    EXPECT_EQ(r.reason, "overuse");
    EXPECT_EQ(s.target_kbps, c.target_kbps);
    EXPECT_EQ(s.last_action, RateAction::Decrease);
    // A step 100 ms later must hold the new target, so that one overuse does not cut twice.
    r = gcc_step(s, input(1100), Feedback(10'000, 0).packets(1));
    EXPECT_EQ(r.reason, "hold");
    EXPECT_EQ(s.target_kbps, c.target_kbps);
  }
}

TEST(GccStep, TargetStaysWithinTheFloorAndTheCap) {
  GccState s = settled(1000);
  s.target_kbps = 7000;
  // The target begins above the cap, so this step has to bring it down from 7000 to 6000, and that
  // counts as a change.
  GccStepResult r = gcc_step(s, input(1000, 6000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 6000);
  EXPECT_TRUE(r.changed);

  // A cap below the floor: the floor wins.
  r = gcc_step(s, input(1100, 300), {});
  EXPECT_EQ(s.target_kbps, 600);
  EXPECT_FALSE(r.changed) << "a step without records never counts as a change";

  // Overuse with a tiny received rate does not cut below 600.
  s = settled(1000);
  // 85 % of 100 is 85, far below the floor.
  s.rx_kbps = 100;
  s.state = BandwidthUsage::Overuse;
  gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 600);
}

TEST(GccStep, IncreaseIsBoundedByTheReceivedRateAndGoesAdditiveNearCapacity) {
  GccState s = settled(1000);
  s.target_kbps = 5000;
  // The second term is only 4600, so the bound is the target itself and the multiplicative
  // increase has no room.
  s.rx_kbps = 3000;  // bound: max(T, 100 + 1.5 × 3000) = 5000
  gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 5000);

  s = settled(2000);
  s.last_update_ms = 1500;  // dt 0.5 s
  // The second number is a variance. Its root, 10, puts the lower edge of the capacity range at
  // 2570, and 2500 is still outside it.
  s.capacity = CapacityEstimate{2600, 100};
  GccStepResult r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "increase-mult");  // 2500 < 2600 − 3 × 10
  // Built anew because the step above has already moved the target and the update time.
  s = settled(2000);
  s.last_update_ms = 1500;
  // A variance of 10,000 is a deviation of 100, so the range now begins at 2300 and 2500 lies
  // inside it.
  s.capacity = CapacityEstimate{2600, 10'000};
  r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "increase-additive");  // 2500 ≥ 2600 − 3 × 100
  // The additive increase brings 200 in half a second. The multiplicative one would have reached
  // only about 2598.
  EXPECT_EQ(s.target_kbps, 2700);
}

// Converting a NaN or an out-of-range double to int is undefined in C++, so to_int32() has to deal
// with both before the cast. In range it truncates towards zero: -3.7 becomes -3, not -4.
TEST(GccNumbers, IntConversionSaturatesAndClampKeepsTheFloor) {
  EXPECT_EQ(to_int32(std::nan("")), 0);
  EXPECT_EQ(to_int32(1e12), 2147483647);
  EXPECT_EQ(to_int32(-1e12), -2147483647 - 1);
  EXPECT_EQ(to_int32(2519.9), 2519);
  EXPECT_EQ(to_int32(-3.7), -3);
  EXPECT_EQ(gcc_clamp(599, 12000), 600);
  EXPECT_EQ(gcc_clamp(13000, 12000), 12000);
  // With a cap of 0 the result is still 600, so the floor has the last word over the cap.
  EXPECT_EQ(gcc_clamp(800, 0), 600);
}

TEST(GccNumbers, CapacityEstimateStartsAtTheFirstValueWithATenthAsDeviation) {
  GccState s;
  capacity_update(s, 3000);
  ASSERT_TRUE(s.capacity);
  EXPECT_EQ(s.capacity->mean_kbps, 3000);
  // A tenth of 3000 is a deviation of 300, and its square is the variance.
  EXPECT_DOUBLE_EQ(s.capacity->var, 90'000);
  capacity_update(s, 4000);
  // A new value weighs 5 %: 3000 + 0.05 × 1000 = 3050.
  EXPECT_DOUBLE_EQ(s.capacity->mean_kbps, 3050);
  // The deviation is taken from the mean already updated, 4000 − 3050 = 950, not from the old one,
  // which would give 1000. The result is 130,625.
  EXPECT_DOUBLE_EQ(s.capacity->var, 0.95 * 90'000 + 0.05 * 950.0 * 950.0);
}

}  // namespace
}  // namespace kelvora::ratectl
