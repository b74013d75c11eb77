/*
 * Drives abr_step() with hand-made receiver reports and checks both the decision it returns and
 * the counters it leaves in AbrState. Time exists only as the `now_ms` of each sample, so long
 * runs and exact deadlines need no waiting. Each test builds its own state and often sets its
 * fields directly to begin in the middle of a run. Together they cover what makes a report bad,
 * the cut and its hold time, probing upwards with back-off, stale reports and the numeric limits.
 */
#include "desktop/ratectl/abr.h"

#include <gtest/gtest.h>

namespace kelvora::ratectl {
namespace {

// A report without loss or receive deficit. The default cap lies well above the 5000 many tests
// start from, so it does not limit them.
AbrSample good_at(std::uint64_t now_ms, std::int32_t cap = 12000) {
  return AbrSample{.now_ms = now_ms, .cap_kbps = cap, .lost = 0, .rx_fps = 30, .enc_fps = 30, .jb = 20, .fresh = true};
}
AbrSample lossy_at(std::uint64_t now_ms, std::uint32_t lost = 10) {
  AbrSample s = good_at(now_ms);
  s.lost = lost;
  return s;
}

TEST(AbrStep, FirstReportSetsTheTargetToTheCap) {
  AbrState s;
  EXPECT_EQ(abr_step(s, good_at(2000)), AbrDecision{abr::Hold{}});
  EXPECT_EQ(s.target_kbps, 12000);
  // A smaller cap later pulls the target down with it.
  abr_step(s, good_at(4000, 6000));
  EXPECT_EQ(s.target_kbps, 6000);
}

TEST(AbrStep, WhatCountsAsABadReport) {
  struct Case {
    std::uint32_t lost;
    float rx_fps, enc_fps;
    bool bad;
  } cases[] = {
      {5, 30, 30, true},  {4, 30, 30, false},         // loss above 4
      {0, 14, 30, true},  {0, 15, 30, false},         // received under half of encoded
      {0, 1, 9, false},   {0, 4.9f, 10, true},        // only from 10 encoded frames per second
  };
  // At 9 encoded frames, 1 received is under half and still good, because the encoded rate is
  // below 10. Each report moves one counter to 1 and leaves the other at 0.
  for (const auto& c : cases) {
    AbrState s;
    s.target_kbps = 5000;
    AbrSample sample = good_at(2000);
    sample.lost = c.lost;
    sample.rx_fps = c.rx_fps;
    sample.enc_fps = c.enc_fps;
    abr_step(s, sample);
    EXPECT_EQ(s.bad, c.bad ? 1u : 0u) << c.lost << " " << c.rx_fps << " " << c.enc_fps;
    EXPECT_EQ(s.good, c.bad ? 0u : 1u);
  }
}

TEST(AbrStep, TwoBadReportsCutByThirtyPercentThenHoldForThreeSeconds) {
  AbrState s;
  s.target_kbps = 5000;
  EXPECT_EQ(abr_step(s, lossy_at(2000)), AbrDecision{abr::Hold{}});
  EXPECT_EQ(abr_step(s, lossy_at(4000)), (AbrDecision{abr::Decrease{3500, "loss"}}));
  EXPECT_EQ(s.target_kbps, 3500);
  EXPECT_EQ(s.bad, 0u);
  EXPECT_EQ(abr_step(s, lossy_at(6000)), AbrDecision{abr::Hold{}});
  EXPECT_EQ(abr_step(s, lossy_at(6999)), AbrDecision{abr::Hold{}}) << "within 3000 ms of the cut";
  // Exactly 3000 ms after the cut at 4000 the next one is allowed, 70 % of 3500. The bad reports
  // seen during the hold still count, so no fresh pair is needed.
  EXPECT_EQ(abr_step(s, lossy_at(7000)), (AbrDecision{abr::Decrease{2450, "loss"}}));
}

TEST(AbrStep, ReceiveDeficitIsItsOwnReason) {
  AbrState s;
  s.target_kbps = 5000;
  AbrSample sample = good_at(2000);
  sample.rx_fps = 14;
  // Four lost is the most that is not yet loss, so only 14 frames received of 30 can explain the
  // cut.
  sample.lost = 4;
  abr_step(s, sample);
  sample.now_ms = 4000;
  EXPECT_EQ(abr_step(s, sample), (AbrDecision{abr::Decrease{3500, "rx-deficit"}}));
}

TEST(AbrStep, CutsNeverGoBelowOneThousand) {
  // 70 % of 1428 is 999.6, just under the floor, while 1500 gives 1050 and is left alone.
  for (auto [from, to] : {std::pair{1001, 1000}, std::pair{1428, 1000}, std::pair{1500, 1050}}) {
    AbrState s;
    s.target_kbps = from;
    abr_step(s, lossy_at(2000));
    EXPECT_EQ(abr_step(s, lossy_at(4000)), (AbrDecision{abr::Decrease{to, "loss"}})) << from;
  }
  AbrState s;
  s.target_kbps = 1000;
  // At the floor a cut would change nothing, so the step reports Hold and not a Decrease to the
  // same value.
  for (std::uint64_t t = 2000; t <= 20000; t += 2000) EXPECT_EQ(abr_step(s, lossy_at(t)), AbrDecision{abr::Hold{}});
  EXPECT_EQ(s.target_kbps, 1000);
}

TEST(AbrStep, GoodRunsProbeUpAndFailedProbesBackOff) {
  AbrState s;
  s.target_kbps = 5000;
  std::uint64_t t = 0;
  auto good = [&] { return abr_step(s, good_at(t += 2000)); };
  EXPECT_EQ(good(), AbrDecision{abr::Hold{}});
  EXPECT_EQ(good(), AbrDecision{abr::Hold{}});
  // The third good report in a row raises the target by a tenth.
  EXPECT_EQ(good(), AbrDecision{abr::Increase{5500}});
  EXPECT_TRUE(s.probing);
  EXPECT_EQ(s.good, 0u);

  // The probe fails: each failed probe doubles the run needed for the next.
  for (std::uint32_t level = 1; level <= 5; ++level) {
    // A single bad report fails the probe without a cut, as the good one after it breaks the pair.
    // Starting from 5000, six raises stay below the 12000 cap, which would reset the back-off.
    abr_step(s, lossy_at(t += 2000));
    EXPECT_EQ(s.backoff, std::min(level, 4u));
    const std::uint32_t needed = 3u << std::min(level, 4u);  // 6, 12, 24, 48, 48
    for (std::uint32_t i = 1; i < needed; ++i) ASSERT_EQ(good(), AbrDecision{abr::Hold{}}) << level << " " << i;
    ASSERT_TRUE(std::holds_alternative<abr::Increase>(good())) << level;
  }
}

TEST(AbrStep, ProbeThatReachesTheCapResetsTheBackOff) {
  AbrState s;
  s.target_kbps = 11000;
  s.backoff = 3;
  // With a back-off of 3 the run needed is 3 << 3 = 24, so the next good report completes it. A
  // tenth more would be 12100, which the cap trims to 12000.
  s.good = 23;
  EXPECT_EQ(abr_step(s, good_at(2000)), AbrDecision{abr::Increase{12000}});
  EXPECT_EQ(s.backoff, 0u);
  // At the cap no probe happens however long the good run.
  for (std::uint64_t t = 6000; t < 30000; t += 2000) EXPECT_EQ(abr_step(s, good_at(t)), AbrDecision{abr::Hold{}});
}

TEST(AbrStep, StaleReportsClearTheCountsAndHold) {
  AbrState s;
  s.target_kbps = 5000;
  abr_step(s, lossy_at(2000));
  abr_step(s, good_at(4000));
  // The good report has just cleared this count. Setting it again makes both counters non-zero, so
  // the stale report has something to clear in each.
  s.bad = 1;
  s.stale_logged = true;
  AbrSample stale = good_at(6000);
  stale.fresh = false;
  EXPECT_EQ(abr_step(s, stale), AbrDecision{abr::NoSample{}});
  EXPECT_EQ(s.good, 0u);
  EXPECT_EQ(s.bad, 0u);
  EXPECT_EQ(s.target_kbps, 5000);
  EXPECT_TRUE(s.stale_logged) << "left for the caller's one line per episode";
  abr_step(s, good_at(8000));
  EXPECT_FALSE(s.stale_logged);
}

TEST(AbrStep, ProductsSaturate) {
  AbrState s;
  s.target_kbps = 2'000'000'000;
  s.good = 2;
  // A tenth more than 2,000,000,000 is 2,200,000,000, which does not fit in 32 bits and would wrap
  // to a negative target.
  EXPECT_EQ(abr_step(s, good_at(2000, 2'147'483'647)), AbrDecision{abr::Increase{2'147'483'647}});
}

}  // namespace
}  // namespace kelvora::ratectl
