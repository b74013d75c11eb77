// Tests of the delay-based step as a whole: steps without feedback, stale feedback, the frame division.
#include "desktop/ratectl/gcc.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

TEST(GccStep, StepsWithoutFeedbackHoldAndReportEveryFiftieth) {
  GccState s;
  GccStepResult r;
  // Fifty steps 100 ms apart reach 5000 ms, where the hold is finally reported. Encoded and pulled
  // counts both stand at 50 by then, and 50 frames over 5 s give the 10.0 expected in the log line
  // and the telemetry.
  for (std::uint64_t i = 1; i <= 50; ++i) {
    GccStepInput in = input(i * 100);
    in.enc_since_step = i;  // the loop's count keeps growing while no line is written
    in.loop.pulled = i;
    r = gcc_step(s, in, {});
    EXPECT_EQ(r.reason, "no-feedback");
    EXPECT_EQ(r.reported, i == 50);
  }
  ASSERT_EQ(r.texts.log_lines.size(), 1u);
  EXPECT_EQ(r.texts.log_lines[0],
            "[gcc] hold 2500 kbps fps=30 (usage=normal meas=0 rx_fps=0.0 enc_fps=10.0 jb=0ms loss=0.0% cap=12000)");
  ASSERT_EQ(r.texts.telemetry.size(), 1u);
  EXPECT_NE(r.texts.telemetry[0].find(R"("ev":"hold")"), std::string::npos);
  EXPECT_NE(r.texts.telemetry[0].find(R"("reason":"no-feedback")"), std::string::npos);
  EXPECT_NE(r.texts.telemetry[0].find(R"("pulled":10.0)"), std::string::npos) << r.texts.telemetry[0];
  EXPECT_EQ(s.report_ms, 5000u);
}

// The last feedback arrives at 100 ms. At 2100 ms it is exactly 2000 ms old and still counts as
// fresh; one millisecond more changes the reason to stale.
TEST(GccStep, FeedbackThatStopsTurnsStaleAfterTwoSeconds) {
  GccState s;
  gcc_step(s, input(100), Feedback(10'000, 0).packets(2));
  EXPECT_EQ(gcc_step(s, input(2100), {}).reason, "no-feedback");
  EXPECT_EQ(gcc_step(s, input(2101), {}).reason, "stale");
}

// The state is put into overuse by hand, so one flat record is enough for a cut: 0.85 * 1000 =
// 850. That is below 1200, so the division goes to 2 and 30 fps becomes 15.
TEST(GccStep, DivisionBelowFifteenHundred) {
  GccState s = settled(1000);
  s.rx_kbps = 1000;
  s.state = BandwidthUsage::Overuse;
  GccStepInput in = input(1000);
  in.enc_since_step = 0;
  const GccStepResult r = gcc_step(s, in, Feedback(10'000, 0).packets(1));
  EXPECT_EQ(r.target_kbps, 850);
  EXPECT_EQ(r.div, 2u);
  EXPECT_NE(r.texts.log_lines[0].find("fps=15 "), std::string::npos) << r.texts.log_lines[0];
}

TEST(GccStep, FullFrameRateFromFifteenHundredAndHalfAgainOnlyBelowTwelveHundred) {
  struct Case {
    std::uint32_t div_before;
    std::int32_t target;
    std::uint32_t div;
  };
  // Between 1200 and 1499 the division keeps its earlier value, so both starting values are tried
  // at 1499. This gap stops a target hovering near one limit from flipping the frame rate at each
  // step.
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

}  // namespace
}  // namespace kelvora::ratectl
