// Tests of arrival groups and the delay samples between them.
#include "desktop/ratectl/arrival_groups.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

TEST(GccStep, GroupsCloseOnlyAfterFiveMillisecondsOfSendTime) {
  GccState s;
  auto rec = [](std::uint64_t seq, std::uint64_t send, std::int64_t arrival) {
    return TwccResult{seq, send, arrival, 1000, true};
  };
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
  gcc_take_feedback(s, 100,
                    std::vector{rec(1, 0, 100'000), rec(2, 10'000, 90'000),   // arrival went back
                                rec(3, 20'000, 3'000'000),                      // 2.9 s jump
                                rec(4, 30'000, 3'010'000), rec(5, 40'000, 0)});
  // Only {3} vs {4}... closes: {1}|{2} skipped, {2}|{3} skipped, {3}|{4} taken (d = 0).
  ASSERT_EQ(s.window.size(), 1u);
  EXPECT_EQ(s.acc_delay_ms, 0.0);
}

}  // namespace
}  // namespace kelvora::ratectl
