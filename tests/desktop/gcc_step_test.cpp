/*
 * Drives the rate controller with made-up packet feedback and checks the bitrate target, the frame
 * divider, the reason text and the state left behind. A GccState carries the result of one call
 * into the next, so within a test the order of calls and the gaps between their times are part of
 * the scenario. The broader tests go through gcc_step. Others call gcc_take_feedback, gcc_detect
 * or capacity_update directly, or preset state fields, so that one rule can be seen without the
 * rest moving the numbers.
 */
#include "desktop/host/gcc.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kelvora::ratectl {
namespace {

// Synthetic transport-wide feedback: packets sent every `spacing_us`, each arriving with a
// one-way delay that grows by `delay_step_us` per packet.
class Feedback {
 public:
  Feedback(std::int64_t spacing_us, std::int64_t delay_step_us) : spacing_us_(spacing_us), step_us_(delay_step_us) {}

  // Sequence number, send time and delay carry over between calls, so one object models one
  // continuous stream, while a fresh object starts again at sequence 1. With spacing 10'000 and
  // step 5'000 the first two packets are sent at 1'000'000 and 1'010'000 and arrive at 1'200'000
  // and 1'215'000.
  std::vector<TwccResult> packets(int count, std::uint32_t size = 1200) {
    std::vector<TwccResult> out;
    for (int i = 0; i < count; ++i) {
      out.push_back({seq_, send_us_, static_cast<std::int64_t>(send_us_) + delay_us_, size, true});
      ++seq_;
      send_us_ += spacing_us_;
      delay_us_ += step_us_;
    }
    return out;
  }

 private:
  std::int64_t spacing_us_;
  std::int64_t step_us_;
  std::uint64_t seq_ = 1;
  std::uint64_t send_us_ = 1'000'000;
  // With a negative step this falls below zero after enough packets, but arrivals still move
  // forward as long as the delay shrinks by less than the spacing: -5'000 against 10'000 leaves 5
  // ms between arrivals.
  std::int64_t delay_us_ = 200'000;
};

GccStepInput input(std::uint64_t now_ms, std::int32_t cap = 12000) {
  GccStepInput in;
  in.loop.now_ms = now_ms;
  in.loop.fps = 30;
  in.cap_kbps = cap;
  return in;
}

TEST(GccStep, FirstStepWithFeedbackIncreasesMultiplicativelyOverATenthOfASecond) {
  GccState s;
  GccStepInput in = input(100);
  // Three frames in the 100 ms since time 0 give the 30.0 expected for enc_fps, and the pulled
  // count of 3 gives the same rate in the telemetry.
  in.enc_since_step = 3;
  in.loop.pulled = 3;
  in.loop.prio = "Normal";
  in.loop.cost_ema_ms = 4.2;
  in.loop.last_width = 1920;
  in.loop.last_height = 1080;
  Feedback fb(10'000, 0);
  const GccStepResult r = gcc_step(s, in, fb.packets(2));
  EXPECT_EQ(r.reason, "increase-mult");
  EXPECT_TRUE(r.changed);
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
  // The reported step leaves its own time and pulled count behind as the base for the next report.
  EXPECT_EQ(s.pulled_base, 3u);
  EXPECT_EQ(s.last_step_ms, 100u);
  EXPECT_EQ(s.last_feedback_ms, 100u);
}

TEST(GccStep, RisingDelayTrendIsOveruseAndCutsOncePerEpisode) {
  GccState s;
  Feedback fb(10'000, 5'000);  // 5 ms more delay per 10 ms sent
  std::vector<GccStepResult> steps;
  std::uint64_t now = 100;
  // Stops at the first step that ends in overuse, so the checks inside run once, on the step that
  // makes the cut. Packets 10 ms apart exceed the 5 ms group span, so each one forms its own
  // group.
  for (; now <= 1500 && s.state != BandwidthUsage::Overuse; now += 100) {
    const double rx_before = s.rx_kbps;
    const std::int32_t before = s.target_kbps;
    steps.push_back(gcc_step(s, input(now), fb.packets(10)));
    if (s.state == BandwidthUsage::Overuse) {
      EXPECT_EQ(steps.back().reason, "overuse");
      // The cut starts from the received rate, or from the old target while no rate window has
      // closed yet. With x = 1440 and a target of 2500 the result is 0.85 × 1440 = 1224.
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
  // The loop above still added 100 ms after the overuse step, so `now` is already the next step's
  // time. Leaving overuse early is accepted here; what matters is that no second cut happens while
  // it lasts.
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
  // r keeps the result of the step that ended the loop, which is the one checked below.
  for (; now <= 1500 && s.state != BandwidthUsage::Underuse; now += 100) r = gcc_step(s, input(now), fb.packets(10));
  ASSERT_EQ(s.state, BandwidthUsage::Underuse);
  EXPECT_EQ(r.reason, "underuse");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.last_action, RateAction::Hold);
  EXPECT_FALSE(s.quiet);
}

// A state that is past its first steps: no trend yet, rate window just restarted.
GccState settled(std::uint64_t now_ms) {
  GccState s;
  s.last_update_ms = now_ms - 100;
  s.rate_started = true;
  s.rate_start_ms = now_ms;
  s.loss_started = true;
  s.loss_start_ms = now_ms;
  return s;
}

TEST(GccStep, OveruseCutsToEightyFivePercentOfTheReceivedRateButNeverRaises) {
  struct Case {
    double rx_kbps;
    std::int32_t target_kbps;
  };
  // From 2500: 85 % of 2000, the 600 floor, and a received rate whose 85 % lies above the
  // target, which keeps it.
  const std::vector<Case> cases = {{2000, 1700}, {500, 600}, {3000, 2500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx_kbps);
    GccState s = settled(1000);
    s.rx_kbps = c.rx_kbps;
    s.state = BandwidthUsage::Overuse;
    // One record cannot close a packet group, so no delay sample arises and the preset overuse
    // state stands. The cases work out as 0.85 × 2000 = 1700, 0.85 × 500 = 425 raised to 600, and
    // 0.85 × 3000 = 2550 held at 2500.
    GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
    EXPECT_EQ(r.reason, "overuse");
    EXPECT_EQ(s.target_kbps, c.target_kbps);
    EXPECT_EQ(s.last_action, RateAction::Decrease);
    // Still overuse, but the last action was already a decrease, so the same episode is not cut
    // again.
    r = gcc_step(s, input(1100), Feedback(10'000, 0).packets(1));
    EXPECT_EQ(r.reason, "hold");
    EXPECT_EQ(s.target_kbps, c.target_kbps);
  }
}

TEST(GccStep, HeavyLossCutsTheIncreaseThenHoldsItDownForThreeSeconds) {
  GccState s = settled(1000);
  s.loss = 0.2;
  s.loss_total = 0;
  GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  // loss stays 0.2: one record, window younger than 1000 ms
  EXPECT_DOUBLE_EQ(s.loss, 0.2);
  EXPECT_EQ(r.reason, "loss");
  // The loss cut applies to the target after this step's increase, and both results are truncated:
  // 2500 becomes 2519, then 0.85 × 2519 = 2141.15 becomes 2141.
  const std::int32_t increased = to_int32(2500 * std::pow(1.08, 0.1));
  EXPECT_EQ(s.target_kbps, to_int32(0.85 * increased));
  EXPECT_EQ(s.last_loss_cut_ms, 1000u);
  EXPECT_FALSE(s.quiet);

  s.loss = 0.05;
  r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-holddown");
  s.loss = 0.0;
  // The hold-down lasts 3000 ms from the cut at 1000: at 2999 ms it still holds, at exactly 3000
  // ms it is over. It holds even with the loss back at zero.
  r = gcc_step(s, input(3999), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-holddown");
  r = gcc_step(s, input(4000), Feedback(10'000, 0).packets(1));
  // Matches the prefix, so either kind of increase passes.
  EXPECT_EQ(r.reason.rfind("increase", 0), 0u) << r.reason;
}

// The loss estimate keeps the loss of one episode for a few feedback windows: cutting at every
// 100 ms step while it did took 1607 kbit/s to the 600 floor within a second on a shaped link.
TEST(GccStep, HeavyLossCutsAtMostOnceEveryThreeHundredMilliseconds) {
  GccState s = settled(1000);
  std::vector<std::int32_t> targets;
  for (std::uint64_t now = 1000; now <= 1600; now += 100) {
    // Loss and record count are set anew before every step, so the loss window cannot close on
    // twenty records and alter the estimate under test.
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
  // No increase comes between the cuts, so the targets run 2141, 1819, 1546, each truncated from
  // 0.85 of the one before.
  EXPECT_EQ(targets[3], to_int32(0.85 * first));
  EXPECT_EQ(targets[5], targets[3]);
  EXPECT_EQ(targets[6], to_int32(0.85 * targets[3]));
}

TEST(GccStep, ModerateLossHoldsAnIncrease) {
  GccState s = settled(1000);
  // Five percent is too little for a cut but enough to drop the increase to 2519 that this step
  // would otherwise make.
  s.loss = 0.05;
  const GccStepResult r = gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "loss-hold");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(s.target_kbps, 2500);
  EXPECT_FALSE(s.quiet);
}

TEST(GccStep, TargetStaysWithinTheFloorAndTheCap) {
  GccState s = settled(1000);
  s.target_kbps = 7000;
  GccStepResult r = gcc_step(s, input(1000, 6000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 6000);
  EXPECT_TRUE(r.changed);

  // A cap below the floor: the floor wins.
  r = gcc_step(s, input(1100, 300), {});
  EXPECT_EQ(s.target_kbps, 600);
  EXPECT_FALSE(r.changed) << "a step without records never counts as a change";

  // Overuse with a tiny received rate does not cut below 600.
  s = settled(1000);
  s.rx_kbps = 100;
  s.state = BandwidthUsage::Overuse;
  gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 600);
}

TEST(GccStep, IncreaseIsBoundedByTheReceivedRateAndGoesAdditiveNearCapacity) {
  GccState s = settled(1000);
  s.target_kbps = 5000;
  // The bound gives max(5000, 4600), so the target stays put; unbounded growth over 0.1 s would
  // have reached about 5038.
  s.rx_kbps = 3000;  // bound: max(T, 100 + 1.5 × 3000) = 5000
  gcc_step(s, input(1000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(s.target_kbps, 5000);

  s = settled(2000);
  s.last_update_ms = 1500;  // dt 0.5 s
  // The second value is a variance, so the deviation is 10 here and 100 below. The near-capacity
  // zone therefore starts at 2570 in this case and at 2300 in the next, which puts the same 2500
  // outside it and then inside.
  s.capacity = CapacityEstimate{2600, 100};
  GccStepResult r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "increase-mult");  // 2500 < 2600 − 3 × 10
  s = settled(2000);
  s.last_update_ms = 1500;
  s.capacity = CapacityEstimate{2600, 10'000};
  r = gcc_step(s, input(2000), Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.reason, "increase-additive");  // 2500 ≥ 2600 − 3 × 100
  EXPECT_EQ(s.target_kbps, 2700);
}

TEST(GccStep, GroupsCloseOnlyAfterFiveMillisecondsOfSendTime) {
  GccState s;
  auto rec = [](std::uint64_t seq, std::uint64_t send, std::int64_t arrival) {
    return TwccResult{seq, send, arrival, 1000, true};
  };
  // Sends exactly 5000 µs apart still share a group; the 5001 in the next call is the first to
  // exceed the span and closes it.
  gcc_take_feedback(s, 100, std::vector{rec(1, 0, 50'000), rec(2, 5'000, 56'000)});
  ASSERT_TRUE(s.group.has_value());
  EXPECT_FALSE(s.prev_group.has_value());
  EXPECT_EQ(s.group->last_send_us, 5000);
  EXPECT_EQ(s.group->last_arrival_us, 56'000);

  gcc_take_feedback(s, 200, std::vector{rec(3, 5'001, 58'000)});
  ASSERT_TRUE(s.prev_group.has_value());
  EXPECT_EQ(s.group->first_send_us, 5001);
  EXPECT_TRUE(s.window.empty()) << "the first closed group has nothing to compare with";

  // Out of order in the step: sorted by send time, then sequence number.
  gcc_take_feedback(s, 300, std::vector{rec(6, 20'000, 80'000), rec(5, 10'002, 62'000), rec(4, 10'001, 61'000)});
  // {4} is exactly 5000 µs after the group's first send and joins it; {5} closes it:
  // d = (61000 − 56000) − (10001 − 5000) = −1 µs; {6} closes {5}:
  // d = (62000 − 61000) − (10002 − 10001) = 999 µs.
  EXPECT_DOUBLE_EQ(s.acc_delay_ms, -0.001 + 0.999);
  ASSERT_EQ(s.window.size(), 2u);
  EXPECT_EQ(s.window[0].x, 0.0);
  EXPECT_EQ(s.window[1].x, 0.0) << "samples of one step share the time of processing";
  EXPECT_EQ(s.group->first_send_us, 20'000);
}

TEST(GccStep, DelaySamplesWithNegativeArrivalOrHugeJumpsAreSkipped) {
  GccState s;
  auto rec = [](std::uint64_t seq, std::uint64_t send, std::int64_t arrival) {
    return TwccResult{seq, send, arrival, 1000, true};
  };
  // All five are 10 ms apart and so form separate groups. {5} stays open, so its arrival at 0 is
  // never compared. {3}|{4} gives (3'010'000 − 3'000'000) − (30'000 − 20'000) = 0.
  gcc_take_feedback(s, 100,
                    std::vector{rec(1, 0, 100'000), rec(2, 10'000, 90'000),   // arrival went back
                                rec(3, 20'000, 3'000'000),                      // 2.9 s jump
                                rec(4, 30'000, 3'010'000), rec(5, 40'000, 0)});
  // Only {3} vs {4}... closes: {1}|{2} skipped, {2}|{3} skipped, {3}|{4} taken (d = 0).
  ASSERT_EQ(s.window.size(), 1u);
  EXPECT_EQ(s.acc_delay_ms, 0.0);
}

TEST(GccStep, LossWindowNeedsTwentyRecordsOrOneSecond) {
  GccState s;
  std::vector<TwccResult> recs = Feedback(10'000, 0).packets(19);
  recs[3].received = false;
  gcc_take_feedback(s, 100, recs);
  EXPECT_EQ(s.loss, 0.0);
  EXPECT_EQ(s.loss_total, 19u);
  // The twentieth record closes the window with one loss in twenty. Blended with the earlier
  // estimate of 0, this gives 0.7 × 0.05 = 0.035.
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
  // A call without records still closes a window that is 1000 ms old: 0.3 × 0.0175 + 0.7 × 0.2 =
  // 0.14525.
  gcc_take_feedback(s, 2200, {});
  EXPECT_DOUBLE_EQ(s.loss, (1.0 - 0.7) * before * 0.5 + 0.7 * 1.0 / 5.0);
}

TEST(GccStep, ReceivedRateIsSmoothedOverWindowsOfTwoHundredMilliseconds) {
  GccState s;
  gcc_take_feedback(s, 100, Feedback(10'000, 0).packets(10, 1000));
  EXPECT_EQ(s.rx_kbps, 0.0);
  // The first call opened the window at 100 and its bytes count too, hence 25'000 bytes over 200
  // ms. The first rate is taken as it is; the next, 400, is averaged with it to 700.
  gcc_take_feedback(s, 300, Feedback(10'000, 0).packets(15, 1000));
  EXPECT_DOUBLE_EQ(s.rx_kbps, 25'000 * 8.0 / 200);  // 1000 kbit/s
  gcc_take_feedback(s, 500, Feedback(10'000, 0).packets(10, 1000));
  EXPECT_DOUBLE_EQ(s.rx_kbps, 0.5 * 1000 + 0.5 * 400);
  EXPECT_EQ(s.rate_bytes, 0u);
}

TEST(GccStep, ThresholdAdaptsTowardsTheTrendWithinSixToSixHundred) {
  GccState s;
  // For these two samples the trend is eight times the slope. One millisecond has passed since the
  // last adaptation, so the threshold drops from 12.5 by 0.039 × 12.46 to about 12.014.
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
  // The run is timed from the evaluation at 1100, so 1105 is too early and 1110 just long enough.
  gcc_detect(s, 1105);
  EXPECT_EQ(s.state, BandwidthUsage::Normal) << "a run shorter than 10 ms";
  gcc_detect(s, 1110);
  EXPECT_EQ(s.state, BandwidthUsage::Overuse);

  GccState up;  // over the threshold by less than 15: rises slowly
  up.window = {{0, 0}, {100, 250}};  // slope 2.5, trend 20
  // A nonzero time marks an earlier adaptation; left at its default, as in `first` below, it gives
  // no time step and the threshold keeps 12.5.
  up.last_threshold_ms = 1;
  gcc_detect(up, 11);
  EXPECT_NEAR(up.threshold, 12.5 + 0.0087 * 7.5 * 10, 1e-9);

  GccState low;  // the time step is capped at 100 ms and the threshold at 6
  low.window = {{0, 0}, {100, 0}};
  low.last_threshold_ms = 1;
  // Capped at 100 ms, the step would still take 12.5 down by 48.75, so the lower limit of 6
  // decides.
  gcc_detect(low, 5001);
  EXPECT_EQ(low.threshold, 6.0);
  GccState first;  // no earlier adaptation: no time step
  first.window = {{0, 0}, {100, 0}};
  gcc_detect(first, 5000);
  EXPECT_EQ(first.threshold, 12.5);
}

TEST(GccStep, StepsWithoutFeedbackHoldAndReportEveryFiftieth) {
  GccState s;
  GccStepResult r;
  for (std::uint64_t i = 1; i <= 50; ++i) {
    GccStepInput in = input(i * 100);
    in.enc_since_step = i;  // the loop's count keeps growing while no line is written
    in.loop.pulled = i;
    r = gcc_step(s, in, {});
    EXPECT_EQ(r.reason, "no-feedback");
    EXPECT_EQ(r.reported, i == 50);
  }
  ASSERT_EQ(r.texts.log_lines.size(), 1u);
  // The fifty frames counted over 5000 ms give 10.0. Unlike the line for a change, this one has no
  // q field.
  EXPECT_EQ(r.texts.log_lines[0],
            "[gcc] hold 2500 kbps fps=30 (usage=normal meas=0 rx_fps=0.0 enc_fps=10.0 jb=0ms loss=0.0% cap=12000)");
  ASSERT_EQ(r.texts.telemetry.size(), 1u);
  EXPECT_NE(r.texts.telemetry[0].find(R"("ev":"hold")"), std::string::npos);
  EXPECT_NE(r.texts.telemetry[0].find(R"("reason":"no-feedback")"), std::string::npos);
  EXPECT_NE(r.texts.telemetry[0].find(R"("pulled":10.0)"), std::string::npos) << r.texts.telemetry[0];
  EXPECT_EQ(s.report_ms, 5000u);
}

TEST(GccStep, FeedbackThatStopsTurnsStaleAfterTwoSeconds) {
  GccState s;
  gcc_step(s, input(100), Feedback(10'000, 0).packets(2));
  // Feedback last came at 100, so at 2100 it is exactly 2000 ms old and not yet stale.
  EXPECT_EQ(gcc_step(s, input(2100), {}).reason, "no-feedback");
  EXPECT_EQ(gcc_step(s, input(2101), {}).reason, "stale");
}

TEST(GccStep, DivisionBelowFifteenHundred) {
  GccState s = settled(1000);
  s.rx_kbps = 1000;
  s.state = BandwidthUsage::Overuse;
  GccStepInput in = input(1000);
  in.enc_since_step = 0;
  const GccStepResult r = gcc_step(s, in, Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.target_kbps, 850);
  EXPECT_EQ(r.div, 2u);
  // The trailing space keeps a value such as fps=15.0 from matching.
  EXPECT_NE(r.texts.log_lines[0].find("fps=15 "), std::string::npos) << r.texts.log_lines[0];
}

TEST(GccStep, FullFrameRateFromFifteenHundredAndHalfAgainOnlyBelowTwelveHundred) {
  struct Case {
    std::uint32_t div_before;
    std::int32_t target;
    std::uint32_t div;
  };
  // From 1200 to 1499 the divider keeps its earlier value, so 1499 gives 2 or 1 depending on where
  // it came from. This stops a target hovering near one limit from switching the frame rate back
  // and forth.
  for (const Case c : {Case{2, 1499, 2}, Case{2, 1500, 1}, Case{1, 1499, 1}, Case{1, 1200, 1}, Case{1, 1199, 2},
                       Case{2, 1199, 2}}) {
    GccState s;
    s.target_kbps = c.target;
    s.div = c.div_before;
    const GccStepResult r = gcc_step(s, input(1000), {});  // no feedback: the target stays
    EXPECT_EQ(r.target_kbps, c.target);
    EXPECT_EQ(r.div, c.div) << c.div_before << " at " << c.target;
    EXPECT_EQ(s.div, c.div);
  }
}

TEST(GccNumbers, IntConversionSaturatesAndClampKeepsTheFloor) {
  // Converting NaN or an out-of-range double straight to an integer is undefined in C++, so these
  // inputs need defined results of their own.
  EXPECT_EQ(to_int32(std::nan("")), 0);
  EXPECT_EQ(to_int32(1e12), 2147483647);
  EXPECT_EQ(to_int32(-1e12), -2147483647 - 1);
  EXPECT_EQ(to_int32(2519.9), 2519);
  EXPECT_EQ(to_int32(-3.7), -3);
  EXPECT_EQ(gcc_clamp(599, 12000), 600);
  EXPECT_EQ(gcc_clamp(13000, 12000), 12000);
  EXPECT_EQ(gcc_clamp(800, 0), 600);
}

TEST(GccNumbers, CapacityEstimateStartsAtTheFirstValueWithATenthAsDeviation) {
  GccState s;
  capacity_update(s, 3000);
  ASSERT_TRUE(s.capacity);
  EXPECT_EQ(s.capacity->mean_kbps, 3000);
  EXPECT_DOUBLE_EQ(s.capacity->var, 90'000);
  capacity_update(s, 4000);
  EXPECT_DOUBLE_EQ(s.capacity->mean_kbps, 3050);
  // The deviation is taken from the updated mean: 4000 − 3050 = 950, not 1000. The variance
  // becomes 85'500 + 45'125 = 130'625.
  EXPECT_DOUBLE_EQ(s.capacity->var, 0.95 * 90'000 + 0.05 * 950.0 * 950.0);
}

}  // namespace
}  // namespace kelvora::ratectl
