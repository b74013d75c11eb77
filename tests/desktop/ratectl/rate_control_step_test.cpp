// The rate control as the encode loop drives it: fall-back, cap and the loss-based texts.
#include "desktop/ratectl/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "desktop/ratectl/loop_steps.h"
#include "desktop/ratectl/rate_control_telemetry.h"

namespace kelvora::ratectl {
namespace {

// Sets only the clock and the frame rate; the viewer's report and the other fields keep their
// defaults until a test fills them in.
LoopSnapshot at(std::uint64_t now_ms) {
  LoopSnapshot s;
  s.now_ms = now_ms;
  s.fps = 30;
  return s;
}

// One received packet, enough to count as feedback. Its delay says nothing about a trend, so a
// first step with it can raise the rate.
std::vector<TwccResult> one_record() { return {TwccResult{1, 1000, 5000, 1200, true}}; }

// The caps depend on the product of the sides, not on either side alone. 2000 x 1200 is exactly
// 2,400,000 pixels and still gets 12000, so that limit is inclusive.
TEST(RateControlCap, PixelCountCap) {
  EXPECT_EQ(pixel_count_cap(1366, 768), 6000);
  EXPECT_EQ(pixel_count_cap(1280, 859), 6000);  // 1,099,520
  EXPECT_EQ(pixel_count_cap(1920, 1080), 12000);
  EXPECT_EQ(pixel_count_cap(1920, 1200), 12000);
  EXPECT_EQ(pixel_count_cap(2000, 1200), 12000);  // exactly 2,400,000
  EXPECT_EQ(pixel_count_cap(2560, 1440), 18000);
}

// The cap is the smaller of the picture's cap and, for the delay-based controller on a relay, the
// relay cap: min(12000, 3000) = 3000. The loss-based controller writes the same relay line but
// keeps 12000. Its cap also depends on the height: 1440 may have 18000, while 2160 is held to
// 12000.
TEST(RateControlCap, RelayCapAppliesToTheDelayBasedControllerOnly) {
  struct Case {
    Controller controller;
    std::uint64_t w, h;
    std::uint32_t height;
    std::uint32_t link;
    std::int32_t cap;
    const char* line;
  } cases[] = {
      {Controller::DelayBased, 1920, 1080, 1080, 2, 3000, "[cc] link=relay -> cap 3000"},
      {Controller::LossBased, 1920, 1080, 1080, 2, 12000, "[cc] link=relay -> cap 3000"},
      {Controller::DelayBased, 1920, 1080, 1080, 1, 12000, nullptr},
      {Controller::DelayBased, 1280, 720, 720, 2, 3000, "[cc] link=relay -> cap 3000"},
      {Controller::LossBased, 1280, 720, 720, 1, 6000, nullptr},
      {Controller::LossBased, 2560, 1440, 1440, 0, 18000, nullptr},
      {Controller::LossBased, 3840, 2160, 2160, 0, 12000, nullptr},  // any other height: at most 12000
      {Controller::DelayBased, 3840, 2160, 2160, 0, 18000, nullptr},
  };
  for (const auto& c : cases) {
    RateControl rc(c.controller);
    const RateTexts t = rc.update_cap(c.w, c.h, c.height, c.link, 3000);
    EXPECT_EQ(rc.cap_kbps(), c.cap) << c.w << "x" << c.h << " link " << c.link;
    // A null line stands for a call that must log nothing, as for a link that is direct (1) or 0
    // from the start.
    if (c.line) EXPECT_EQ(t.log_lines, std::vector<std::string>{c.line});
    else EXPECT_TRUE(t.log_lines.empty());
  }
}

TEST(RateControlCap, LinkLineOnEveryChangeOfLinkKind) {
  RateControl rc(Controller::DelayBased);
  // A direct link on the first call is silent; only a later change back to it is logged. The cap
  // in that line is the one now in force: 1280 x 720 gives 6000, with the relay cap of 5000 no
  // longer applied.
  EXPECT_TRUE(rc.update_cap(1920, 1080, 1080, 1, 5000).log_lines.empty());
  EXPECT_EQ(rc.update_cap(1920, 1080, 1080, 2, 5000).log_lines, std::vector<std::string>{"[cc] link=relay -> cap 5000"});
  EXPECT_TRUE(rc.update_cap(1920, 1080, 1080, 2, 5000).log_lines.empty());
  EXPECT_EQ(rc.cap_kbps(), 5000);
  EXPECT_EQ(rc.update_cap(1280, 720, 720, 1, 5000).log_lines, std::vector<std::string>{"[cc] link=direct -> cap 6000"});
  EXPECT_EQ(rc.cap_kbps(), 6000);
}

TEST(RateControl, FramesUseTheFullCapUntilATargetIsSet) {
  RateControl rc(Controller::DelayBased);
  rc.update_cap(1920, 1080, 1080, 0, 5000);
  // With no target yet the frames get the whole cap. The first step then starts from the
  // controller's own 2500, not from the cap: 2500 * 1.08^0.1 is about 2519.3, cut to 2519.
  EXPECT_EQ(rc.bitrate_kbps(), 12000);
  EXPECT_FALSE(rc.delay_step_due(99));
  ASSERT_TRUE(rc.delay_step_due(100));
  rc.delay_step(at(100), one_record(), 1);
  EXPECT_EQ(rc.target_kbps(), 2519);
  EXPECT_EQ(rc.bitrate_kbps(), 2519);
  // The next step is due 100 ms after the last one, so 199 is too early and 200 is on time.
  EXPECT_FALSE(rc.delay_step_due(199));
  EXPECT_TRUE(rc.delay_step_due(200));
  RateControl no_cap(Controller::DelayBased);
  EXPECT_FALSE(no_cap.delay_step_due(1000)) << "no step before the first frame gave a cap";
}

// The encoded frame count spans the time between reports, not between steps. A silent hold must
// leave it alone, or the next report would show too low an encoded frame rate.
TEST(RateControl, ReportedStepsRestartTheEncodedFrameCount) {
  RateControl rc(Controller::DelayBased);
  rc.update_cap(1920, 1080, 1080, 0, 5000);
  for (int i = 0; i < 3; ++i) rc.frame_encoded();
  rc.delay_step(at(100), one_record(), 1);  // a change: reported
  EXPECT_EQ(rc.enc_since_step(), 0u);
  rc.frame_encoded();
  rc.delay_step(at(200), {}, 1);  // silent hold
  EXPECT_EQ(rc.enc_since_step(), 1u);
}

TEST(RateControl, FallsBackToLossBasedAfterFiveSecondsWithoutFeedback) {
  // The delay-based target seeds the loss-based one, raised to at least 1000: 2500 is taken over
  // as it is, 800 becomes 1000.
  for (auto [target, seeded] : {std::pair{2500, 2500}, std::pair{800, 1000}}) {
    RateControl rc(Controller::DelayBased);
    rc.update_cap(1920, 1080, 1080, 0, 5000);
    rc.media_started(0);
    rc.adopt_target(target);
    RateTexts t;
    // Steps up to 4900 ms are within the wait and must neither switch nor log.
    for (std::uint64_t now = 100; now < 5000; now += 100) {
      t = rc.delay_step(at(now), {}, 0);
      EXPECT_EQ(rc.controller(), Controller::DelayBased);
      EXPECT_TRUE(t.log_lines.empty()) << now;
    }
    ASSERT_TRUE(rc.delay_step_due(5000));
    // The step is due at 5000 but runs at 5003, as a late tick would. The line still names the
    // configured 5000 ms, while the recorded step time is the real 5003.
    t = rc.delay_step(at(5003), {}, 0);
    EXPECT_EQ(t.log_lines, std::vector<std::string>{"[cc] no TWCC feedback after 5000ms - falling back to abr"});
    EXPECT_EQ(t.telemetry, std::vector<std::string>{R"({"t":"cc","ev":"fallback","reason":"no-twcc"})"});
    EXPECT_EQ(rc.controller(), Controller::LossBased);
    EXPECT_TRUE(rc.fallen_back());
    EXPECT_EQ(rc.abr().target_kbps, seeded);
    EXPECT_EQ(rc.gcc().last_step_ms, 5003u);
    // After the fall-back the delay-based step is not due again, even long after its 100 ms
    // interval.
    EXPECT_FALSE(rc.delay_step_due(6000));
    EXPECT_TRUE(rc.loss_step_due(5003)) << "the loss-based step may run in the same tick";
  }
}

// Feedback can only come once media went out: the wait counts from the first packet sent (here
// 8 s into the loop, as when an answer is pasted by hand), not from the loop's start.
TEST(RateControl, TheWaitForFeedbackCountsFromTheMediaStart) {
  struct Case {
    std::uint64_t fallback_after_ms;
    std::uint64_t opened_ms;
  };
  for (const Case c : {Case{5000, 8000}, Case{2000, 30000}}) {
    SCOPED_TRACE(c.fallback_after_ms);
    RateControl rc(Controller::DelayBased, c.fallback_after_ms);
    rc.update_cap(1920, 1080, 1080, 0, 5000);
    std::uint64_t now = 100;
    // Before media starts the steps run for longer than the whole wait, up to 30 s against 2 s,
    // and must not fall back.
    for (; now < c.opened_ms; now += 100) {
      rc.delay_step(at(now), {}, 0);
      ASSERT_FALSE(rc.fallen_back()) << now;
    }
    rc.media_started(now);
    // If this second call moved the start, the fall-back expected below would come a second late
    // and the test would fail.
    rc.media_started(now + 1000);  // only the first call counts
    for (; now < c.opened_ms + c.fallback_after_ms; now += 100) {
      rc.delay_step(at(now), {}, 0);
      ASSERT_FALSE(rc.fallen_back()) << now;
    }
    EXPECT_EQ(rc.controller(), Controller::DelayBased);
    // Here exactly the full wait has passed, for example 8000 + 5000 = 13000 ms, and the step at
    // that moment already falls back.
    const RateTexts t = rc.delay_step(at(now), {}, 0);
    EXPECT_EQ(t.log_lines, std::vector<std::string>{"[cc] no TWCC feedback after " +
                                                    std::to_string(c.fallback_after_ms) + "ms - falling back to abr"});
    EXPECT_EQ(rc.controller(), Controller::LossBased);
  }
}

// The loop's ticks, 30 a second over 20 s of simulated time, with the data channel open from the
// start and the frame size known: the controllers' steps, then what the frame step and the
// transport did in that tick. The first media packet goes out at `first_sent_ms` (a capture
// source that gives frames only when the screen changes may give none for long), and
// `feedback_ms` brings one feedback record.
TEST(RateControl, TheLoopsWaitForFeedbackCountsFromTheFirstPacketSent) {
  // 600 ticks at 30 a second make the 20 s. That leaves room for the latest expected fall-back, a
  // little after 15 s.
  constexpr std::uint64_t kTicks = 600;
  constexpr std::uint64_t kTickMs = 34;  // 1000 / 30, rounded up
  struct Case {
    const char* name;
    std::optional<std::uint64_t> first_sent_ms;
    std::optional<std::uint64_t> feedback_ms;
    bool falls_back;
  };
  // The first case starts at 33 because tick 1 falls at 1000 / 30 = 33 ms. In the last case
  // feedback at 11000 comes well before the wait would end at 15000.
  const Case cases[] = {
      {"packets from the first tick on", 33, std::nullopt, true},
      {"a still screen sends nothing for 10 s", 10000, std::nullopt, true},
      {"nothing is ever sent", std::nullopt, std::nullopt, false},
      {"feedback comes after the late first packet", 10000, 11000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateControl rc(Controller::DelayBased);
    rc.update_cap(1920, 1080, 1080, 0, 5000);
    rc_net::TwccFeedback feedback;
    std::optional<std::uint64_t> fell_back_at;
    RateTexts texts;
    for (std::uint64_t tick = 1; tick <= kTicks; ++tick) {
      const std::uint64_t now = tick * 1000 / 30;  // as the loop's clock gives it, in whole ms
      // The controllers step before this tick's sending and feedback are noted, so they learn of
      // both in the next tick at the earliest. The upper bound below allows one tick for this.
      texts.append(tick_steps(rc, now, feedback, [&] { return at(now); }));
      if (rc.fallen_back() && !fell_back_at) fell_back_at = now;
      if (c.first_sent_ms && now >= *c.first_sent_ms) rc_net::twcc_note_media_sent(feedback);
      // The check for a zero total publishes the record only once, though the time condition stays
      // true for the rest of the run.
      if (c.feedback_ms && now >= *c.feedback_ms && rc_net::twcc_total(feedback) == 0)
        rc_net::twcc_publish(feedback, one_record());
    }
    const auto lines = std::count(texts.log_lines.begin(), texts.log_lines.end(),
                                  "[cc] no TWCC feedback after 5000ms - falling back to abr");
    const auto events = std::count(texts.telemetry.begin(), texts.telemetry.end(), std::string(kFallbackText));
    if (!c.falls_back) {
      EXPECT_FALSE(fell_back_at.has_value()) << fell_back_at.value_or(0);
      EXPECT_EQ(rc.controller(), Controller::DelayBased);
      EXPECT_EQ(lines, 0);
      EXPECT_EQ(events, 0);
      // The checks below read the first sending time, which is empty in the case where nothing is
      // sent.
      continue;
    }
    // Not before 5 s from the first packet; then at the first step once the next tick has seen
    // the packet (at most a tick and a step's 100 ms later).
    ASSERT_TRUE(fell_back_at.has_value());
    EXPECT_GE(*fell_back_at, *c.first_sent_ms + kFallbackAfterMs);
    // For a first packet at 10000 ms the allowed range is 15000 to 15134: one tick of 34 ms to see
    // the packet and up to 100 ms until a step is due.
    EXPECT_LE(*fell_back_at, *c.first_sent_ms + kFallbackAfterMs + kTickMs + kGccStepMs);
    EXPECT_EQ(rc.controller(), Controller::LossBased);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(events, 1);
  }
}

TEST(RateControl, FeedbackEverSeenKeepsTheDelayBasedController) {
  RateControl rc(Controller::DelayBased);
  rc.update_cap(1920, 1080, 1080, 0, 5000);
  rc.media_started(0);
  // The step brings no new records and comes long after the 5 s wait, but the total of 7 shows
  // that feedback has arrived before. That total alone must prevent the fall-back.
  const RateTexts t = rc.delay_step(at(9000), {}, 7);
  EXPECT_EQ(rc.controller(), Controller::DelayBased);
  EXPECT_TRUE(t.log_lines.empty());
}

// The frame rate is in tenths, so the default 295 appears as 29.5 in the texts. Link 1 is the
// direct link the fixture also sets.
ViewerReport report(std::uint64_t seq, std::uint32_t lost, std::uint32_t fps_x10 = 295, std::uint32_t jb = 120) {
  return ViewerReport{.seq = seq, .fps_x10 = fps_x10, .lost = lost, .jb = jb, .link = 1};
}

// Drives a loss-based controller at a 12000 cap through its steps. Each call adds the frames
// encoded since the previous one, so times must rise within a test, in multiples of 100 ms to keep
// the rate at exactly 30.
class LossBased : public ::testing::Test {
 protected:
  LossBased() { rc.update_cap(1920, 1080, 1080, 1, 5000); }

  // One loss-based step at `now` with 30 frames encoded per second since the last.
  RateTexts step(std::uint64_t now, ViewerReport viewer) {
    // Three frames for each 100 ms make 30 a second, so a usual step of 2000 ms sees 60 frames.
    for (std::uint64_t i = last_; i < now; i += 100) {
      rc.frame_encoded();
      rc.frame_encoded();
      rc.frame_encoded();
    }
    last_ = now;
    LoopSnapshot s = at(now);
    s.viewer = viewer;
    // Each step must really be due, so a test that steps too early fails here rather than passing
    // on a step the loop would not take.
    EXPECT_TRUE(rc.loss_step_due(now));
    return rc.loss_step(s);
  }

  RateControl rc{Controller::LossBased};
  std::uint64_t last_ = 0;
};

TEST_F(LossBased, NoTargetUntilTheFirstReportThenTheCap) {
  // Sequence number 0 means that the viewer has not reported yet. The target stays 0 and frames
  // use the cap, but the encoded frame count restarts all the same.
  RateTexts t = step(2000, report(0, 0));
  EXPECT_TRUE(t.log_lines.empty());
  EXPECT_EQ(rc.target_kbps(), 0);
  EXPECT_EQ(rc.bitrate_kbps(), 12000);
  EXPECT_EQ(rc.enc_since_step(), 0u);
  t = step(4000, report(1, 0));
  EXPECT_EQ(t.log_lines, std::vector<std::string>{"[abr] active: viewer stats flowing"});
  EXPECT_EQ(rc.target_kbps(), 12000);
  EXPECT_EQ(rc.div(), 1u);
  EXPECT_TRUE(step(6000, report(2, 0)).log_lines.empty()) << "the active line is written once";
}

TEST(RateControl, TwoBadReportsAfterAFallBackCutWithItsLineAndEvent) {
  // A loss-based target of 5000, seeded by a fall-back.
  RateControl seeded(Controller::DelayBased);
  // The fall-back is reached by the normal path: media starts at 0, the target is set, and a step
  // at 5000 ms without feedback hands 5000 over to the loss-based controller.
  seeded.update_cap(1920, 1080, 1080, 1, 5000);
  seeded.media_started(0);
  seeded.adopt_target(5000);
  seeded.delay_step(at(5000), {}, 0);
  ASSERT_EQ(seeded.abr().target_kbps, 5000);
  LoopSnapshot s = at(7000);
  s.viewer = report(1, 10);
  // 60 frames over the 2000 ms between steps give the enc_fps=30.0 of the line.
  for (int i = 0; i < 60; ++i) seeded.frame_encoded();
  seeded.loss_step(s);
  s = at(9000);
  s.viewer = report(2, 10);
  for (int i = 0; i < 60; ++i) seeded.frame_encoded();
  // The second bad report in a row cuts by 0.7: 5000 becomes 3500. That is not below 3000, so the
  // full frame rate stays.
  const RateTexts t = seeded.loss_step(s);
  EXPECT_EQ(t.log_lines, std::vector<std::string>{
                             "[abr] cut -> 3500 kbps fps=30 (reason=loss lost=10 rx_fps=29.5 enc_fps=30.0 jb=120ms cap=12000)"});
  EXPECT_EQ(t.telemetry,
            std::vector<std::string>{R"({"t":"abr","ev":"cut","kbps":3500,"fps":30,"reason":"loss","lost":10,"rx_fps":29.5,"enc_fps":30.0,"jb":120,"cap":12000})"});
  EXPECT_EQ(seeded.target_kbps(), 3500);
  EXPECT_EQ(seeded.div(), 1u);
}

TEST_F(LossBased, CutBelowThreeThousandHalvesTheFrameRate) {
  step(2000, report(1, 10));
  RateTexts t = step(4000, report(2, 10));
  // The first report sets the target to the 12000 cap and the second bad one cuts it to 0.7 *
  // 12000 = 8400.
  EXPECT_EQ(rc.target_kbps(), 8400);
  std::uint64_t seq = 2;
  // The loop ends at the cut that crosses 3000, so t holds that cut's line. The time limit only
  // keeps a controller that stops cutting from looping forever. Each report needs a new sequence
  // number, or it would count as the old one.
  for (std::uint64_t now = 6000; rc.target_kbps() >= 3000 && now < 60000; now += 2000) t = step(now, report(++seq, 10));
  EXPECT_LT(rc.target_kbps(), 3000);
  EXPECT_EQ(rc.div(), 2u);
  ASSERT_EQ(t.log_lines.size(), 1u);
  EXPECT_NE(t.log_lines[0].find(" kbps fps=15 (reason=loss"), std::string::npos) << t.log_lines[0];
}

TEST_F(LossBased, EveryFifthHoldIsReported) {
  // This first hold already counts as one of the five, so the fifth comes at 10000 ms. It writes
  // the active line, which is why the loop checks only the telemetry, and only from the second
  // step on.
  step(2000, report(1, 0));  // a hold at the cap
  for (std::uint64_t i = 2; i <= 4; ++i) EXPECT_TRUE(step(i * 2000, report(i, 0)).telemetry.empty());
  const RateTexts t = step(10000, report(5, 0, 0, 7));
  EXPECT_EQ(t.log_lines, std::vector<std::string>{"[abr] hold 12000 kbps fps=30 (lost=0 rx_fps=0.0 enc_fps=30.0 jb=7ms cap=12000)"});
  EXPECT_EQ(t.telemetry, std::vector<std::string>{
                             R"({"t":"abr","ev":"hold","kbps":12000,"fps":30,"reason":"","lost":0,"rx_fps":0.0,"enc_fps":30.0,"jb":7,"cap":12000})"});
}

TEST_F(LossBased, StaleReportsWriteOneLinePerEpisode) {
  step(2000, report(1, 0));
  EXPECT_TRUE(step(4000, report(1, 0)).log_lines.empty());
  // The age counts from 2000 ms, when report 1 was first seen. At 8000 it is exactly 6000 ms and
  // still fresh; at 10000 it is 8000 ms and stale.
  EXPECT_TRUE(step(8000, report(1, 0)).log_lines.empty()) << "6000 ms is still fresh";
  EXPECT_EQ(step(10000, report(1, 0)).log_lines,
            std::vector<std::string>{"[abr] viewer stats stale >6s - holding at 12000 kbps"});
  const RateTexts quiet = step(12000, report(1, 0));
  EXPECT_TRUE(quiet.log_lines.empty());
  EXPECT_TRUE(quiet.telemetry.empty()) << "nothing goes to the viewer for stale statistics";
  // A new sequence number ends the episode, so the silence after it counts as a second one. Its
  // line comes at 22000, when the report is 8000 ms old, and is not repeated at 24000.
  step(14000, report(2, 0));
  step(22000, report(2, 0));
  EXPECT_EQ(step(24000, report(2, 0)).log_lines.size(), 0u) << "already stale at 22000";
}

TEST_F(LossBased, HoldLineUsesTheFrameRateBeforeTheStep) {
  RateControl low(Controller::DelayBased);
  low.update_cap(1920, 1080, 1080, 1, 5000);
  low.media_started(0);
  // Uses a controller of its own because the fixture's would start from the 12000 cap; the
  // fall-back brings the low target and the division of 2 with it.
  low.adopt_target(1000);  // div 2; bad reports cannot cut below 1000, so every step holds
  low.delay_step(at(5000), {}, 0);
  ASSERT_EQ(low.div(), 2u);
  RateTexts t;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    LoopSnapshot s = at(5000 + i * 2000);
    s.viewer = report(i, 10, 300);
    t = low.loss_step(s);
  }
  ASSERT_EQ(t.log_lines.size(), 1u);
  // The fifth hold is the one reported. A division of 2 shows as 30 / 2 = 15 fps, and enc_fps is
  // 0.0 because no encoded frame was counted.
  EXPECT_EQ(t.log_lines[0], "[abr] hold 1000 kbps fps=15 (lost=10 rx_fps=30.0 enc_fps=0.0 jb=120ms cap=12000)");
}

}  // namespace
}  // namespace kelvora::ratectl
