/*
 * Checks when the viewer's JPEG ladder changes rung by feeding it made-up hop times at made-up
 * clock times, so no test waits in real time. The table test plays whole timelines through a fresh
 * ladder and compares the list of changes. The other two look at the running average after single
 * steps and at the log line written for a change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/viewer/jpeg_ladder.h"

using kelvora::JpegLadder;

namespace {

using Change = std::pair<std::uint64_t, std::size_t>;  // (time in ms, new rung)

// An empty `want` means the ladder must stay on the rung it starts on for the whole timeline.
struct LadderCase {
  const char* name;
  std::uint64_t period_ms;                              // one picture every period, the first at one period
  std::uint64_t end_ms;                                 // last picture time
  std::function<std::uint64_t(std::uint64_t)> hop_at;   // hop of the picture at a time
  std::vector<Change> want;
};

std::vector<Change> run(const LadderCase& c) {
  JpegLadder ladder;
  std::vector<Change> changes;
  for (std::uint64_t t = c.period_ms; t <= c.end_ms; t += c.period_ms) {
    if (ladder.step(c.hop_at(t), t)) changes.emplace_back(t, ladder.rung());
  }
  return changes;
}

TEST(ViewerJpegLadder, MovesAsTheTimingRulesSay) {
  // In the last case the 10 ms hop at 200 must replace the 2000. Blended, it would give 1403, and
  // the 54 ms hops up to 2100 would still leave about 55.5, over the 55 limit, so the ladder would
  // climb again. In the smoothing case 10 + 90 * 0.3 = 37 stays under that limit.
  const LadderCase cases[] = {
      {"steady 60 ms climbs at once, then every 2 s, and stops at the top", 100, 20000, [](auto) { return 60; },
       {{100, 1}, {2100, 2}, {4100, 3}}},
      {"steady 60 ms with sparse pictures waits for the first one past 2 s", 700, 20000, [](auto) { return 60; },
       {{700, 1}, {2800, 2}, {4900, 3}}},
      {"slow, then 10 ms steps back down every 10 s", 100, 40000,
       [](std::uint64_t t) -> std::uint64_t { return t <= 4100 ? 60 : 10; },
       {{100, 1}, {2100, 2}, {4100, 3}, {14100, 2}, {24100, 1}, {34100, 0}}},
      {"10 ms at rung 0 stays", 100, 20000, [](auto) { return 10; }, {}},
      {"exactly 55 ms is not slow", 100, 20000, [](auto) { return 55; }, {}},
      {"exactly 18 ms is not fast", 100, 30000, [](std::uint64_t t) -> std::uint64_t { return t == 100 ? 60 : 18; },
       {{100, 1}}},
      {"one slow picture among fast ones is smoothed away", 100, 5000,
       [](std::uint64_t t) -> std::uint64_t { return t == 1000 ? 100 : 10; }, {}},
      {"the first hop after a change replaces the average", 100, 3000,
       [](std::uint64_t t) -> std::uint64_t { return t == 100 ? 2000 : (t == 200 ? 10 : 54); }, {{100, 1}}},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.want);
  }
}

TEST(ViewerJpegLadder, AverageRestartsAfterEveryChangeAndBlendsOtherwise) {
  JpegLadder ladder;
  EXPECT_FALSE(ladder.step(40, 100));
  EXPECT_FLOAT_EQ(ladder.hop_ema_ms(), 40.0f);  // first hop after start
  EXPECT_TRUE(ladder.step(100, 200));            // 40 + 60 * 0.3 = 58
  EXPECT_FLOAT_EQ(ladder.hop_ema_ms(), 58.0f);
  EXPECT_FALSE(ladder.step(20, 300));
  EXPECT_FLOAT_EQ(ladder.hop_ema_ms(), 20.0f);  // first hop after the change
  // Blended again: 20 + 10 * 0.3 = 23.
  EXPECT_FALSE(ladder.step(30, 400));
  EXPECT_FLOAT_EQ(ladder.hop_ema_ms(), 23.0f);
}

TEST(ViewerJpegLadder, LineNamesTheNewQualityAndTheShrink) {
  JpegLadder ladder;
  std::vector<std::string> lines;
  // The hop stays at 61, so the climbs come at 100, 2100 and 4100. Later steps return false at the
  // top rung and add no line.
  for (std::uint64_t t = 100; t <= 10000; t += 100) {
    if (ladder.step(61, t)) lines.push_back(kelvora::jpeg_ladder_line(ladder));
  }
  const std::vector<std::string> want = {
      "[viewer] jpeg ladder -> q80 (hop ema 61ms)",
      "[viewer] jpeg ladder -> q70 (hop ema 61ms)",
      "[viewer] jpeg ladder -> q70 downscaled (hop ema 61ms)",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(ladder.current().max_width, 1920u);
}

}  // namespace
