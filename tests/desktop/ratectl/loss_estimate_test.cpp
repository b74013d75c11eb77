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

// Feedback as a link reports it: the packets sent `spacing_us` apart in [from_ms, to_ms), each
// arriving 20 ms later, the first `lost` of them lost.
class LinkFeedback {
 public:
  std::vector<TwccResult> sent(std::uint64_t from_ms, std::uint64_t to_ms, std::uint64_t spacing_us, int lost) {
    std::vector<TwccResult> out;
    for (std::uint64_t us = from_ms * 1000; us < to_ms * 1000; us += spacing_us) {
      const bool received = static_cast<int>(out.size()) >= lost;
      out.push_back({seq_++, us, received ? static_cast<std::int64_t>(us) + 20'000 : 0, 1200, received});
    }
    return out;
  }

 private:
  std::uint64_t seq_ = 1;
};

// The loss estimate keeps the loss of one episode for a few feedback windows: cutting at every
// 100 ms step while it did took 1607 kbit/s to the 600 floor within a second on a shaped link.
TEST(GccStep, HeavyLossCutsAtMostOnceEveryThreeHundredMilliseconds) {
  GccState s = settled(1000);
  LinkFeedback link;
  std::vector<std::int32_t> targets;
  // Each step brings the packets of the 100 ms before it, 30 % of them lost: every window after a
  // cut has fresh loss, and the cuts still come 300 ms apart.
  for (std::uint64_t now = 1000; now <= 1600; now += 100) {
    gcc_step(s, input(now), link.sent(now - 100, now, 5000, 6));
    targets.push_back(s.target_kbps);
  }
  // Cuts at 1000, 1300 and 1600 ms; the steps between hold.
  const std::int32_t first = targets[0];
  EXPECT_LT(first, 2500);
  EXPECT_EQ(targets[1], first);
  EXPECT_EQ(targets[2], first);
  EXPECT_LT(targets[3], first);
  EXPECT_EQ(targets[5], targets[3]);
  EXPECT_LT(targets[6], targets[3]);
}

// A cut answers the loss of the packets already sent when it came. After a heavy loss the
// estimate holds it for a window more, and packets in flight at the cut are reported lost after
// it: neither may cut again, only loss of packets sent after the cut. After the cut the link
// carries a packet every 15 ms, so the first window of 20 packets after it closes 300 ms later.
TEST(GccStep, AfterALossCutOnlyLossOfPacketsSentAfterItCutsAgain) {
  struct Case {
    const char* name;
    int in_flight_lost;  // packets sent just before the cut, reported lost after it
    int lost_per_step;   // of the 6 or 7 packets sent in each 100 ms after the cut
    bool cuts_again;
  };
  for (const Case& c : {Case{"clean packets after the cut", 0, 0, false},
                        Case{"packets in flight at the cut lost", 3, 0, false},
                        Case{"packets sent after the cut lost", 0, 3, true}}) {
    SCOPED_TRACE(c.name);
    GccState s = settled(900);
    LinkFeedback link;
    gcc_step(s, input(900), link.sent(800, 900, 5000, 0));
    gcc_step(s, input(1000), link.sent(900, 1000, 5000, 16));  // 80 % lost
    ASSERT_EQ(s.last_loss_cut_ms, 1000u);
    const std::int32_t cut = s.target_kbps;
    std::int32_t low = cut;
    for (std::uint64_t now = 1100; now <= 1500; now += 100) {
      std::vector<TwccResult> recs = link.sent(now - 100, now, 15000, c.lost_per_step);
      if (now == 1100) {
        const std::vector<TwccResult> late = link.sent(991, 994, 1000, c.in_flight_lost);
        recs.insert(recs.begin(), late.begin(), late.end());
      }
      gcc_step(s, input(now), recs);
      low = std::min(low, s.target_kbps);
    }
    EXPECT_EQ(low < cut, c.cuts_again) << "cut to " << cut << ", then down to " << low;
  }
}

// A send time far out of line maps the cut onto a send time no packet reaches: the cut's answer
// lasts its holddown only, and heavy loss after that cuts again.
TEST(GccStep, AnOutlyingSendTimeDoesNotEndTheLossCutsForGood) {
  GccState s = settled(1000);
  LinkFeedback link;
  std::vector<TwccResult> recs = link.sent(900, 1000, 5000, 16);
  recs.push_back({1000, 1'000'000'000'000, 1'000'000'000'000, 1200, true});
  gcc_step(s, input(1000), recs);
  ASSERT_EQ(s.last_loss_cut_ms, 1000u);
  for (std::uint64_t now = 1100; now <= 4500; now += 100) gcc_step(s, input(now), link.sent(now - 100, now, 5000, 8));
  EXPECT_GT(s.last_loss_cut_ms, 1000u) << "40 % lost for 3.5 s after the cut";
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
