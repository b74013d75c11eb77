// The host's rate control on simulated links: one table of links, each run for a few seconds of
// simulated time through the real pacer, feedback path and controller, and judged by what the
// controller as written must achieve there. Beside each bound: why it is what it is. The frame
// source fills every budget, so the controller, not the encoder, is what limits the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "linksim/link_sim.h"

namespace kelvora::linksim {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kFloorKbps = 600;  // the delay-based controller's lowest target
constexpr std::int32_t kCapKbps = 6000;   // the cap of the 1280 × 800 frame at 720p

LinkSimConfig link(double kbps, Ms duration, std::vector<RateChange> changes = {}) {
  LinkSimConfig c;
  c.link.kbps = kbps;
  c.link.changes = std::move(changes);
  c.duration = duration;
  return c;
}

// The received RTP rate over the samples with from < t ≤ to, kbit/s.
double received_kbps(const LinkSimResult& r, Ms from, Ms to) {
  std::uint64_t bytes = 0;
  for (const Sample& s : r.trace)
    if (s.t > from && s.t <= to) bytes += s.received_bytes;
  return static_cast<double>(bytes) * 8.0 / static_cast<double>((to - from).count());
}

// The shaped-link benchmark's drop: 10 s at 4 Mbit/s, then 40 s at 2 Mbit/s with a 50 ms queue
// (16.5 kB), sampled every 250 ms as the benchmark samples. The climb past the link ends by loss
// (the delay detector as written sees none of the queue), each loss cut takes 15 % or more and
// holds the target 3 s, and the additive increase climbs back past the link within 1.5 s: the
// target saw-tooths between about 1000 and 2200 kbit/s. By the benchmark's rule it therefore
// never settles (the saw-tooth spans more than ±15 % of its mean), which the pacer cannot change;
// what must hold is where the saw-tooth lives and what it loses. Ranges in brackets: 40 seeds.
LinkSimConfig drop_to_two_mbit() {
  LinkSimConfig c = link(4000, 50s, {{10s, 2000}});
  c.sample_every = 250ms;
  return c;
}

std::function<void(const LinkSimResult&)> lives_below_two_mbit(double max_loss_pct) {
  return [max_loss_pct](const LinkSimResult& r) {
    // The mean once the drop has passed: under the link (a controller that did not follow the
    // feedback stays at its 2500 or climbs on to the cap) and well above the floor, where one
    // that cut for ever ends up [1432 to 1578; 1370 to 1494 over the 100 ms round trip].
    EXPECT_LT(r.mean_target(20s, 50s), 1700);
    EXPECT_GT(r.mean_target(20s, 50s), 1200);
    // The top stays near the link: a climb past it overflows the queue within a few hundred ms
    // and the loss cut comes then [2129 to 2294]. The bottom: an overflow brings a loss cut and
    // the key frame asked for after it one or two more, never a slide to the floor [879 to 1271].
    EXPECT_LE(r.max_target(20s, 50s), 2500);
    EXPECT_GE(r.min_target(20s, 50s), 700);
    // The viewer's own count, resends included, as the benchmark reads it: each overflow loses
    // the tail of the queue once and resends heal most [0.58 to 1.87 %; 0.94 to 2.12 %].
    EXPECT_LT(r.viewer_loss_pct(20s, 50s), max_loss_pct);
  };
}

// Over the seeds: the benchmark's final value (mean of the last 5 s) at least 1380 on average,
// 75 % of the way from the floor to the link and below the 1499 that 40 seeds average, and the
// viewer's loss on average under 1.6 % [40 seeds: 1.22 %; 1.43 % with the pacing at 2.5 × the
// target; 8 seeds average 1456 and 1.13 % here].
void on_average_below_two_mbit(const std::vector<LinkSimResult>& runs) {
  double final_kbps = 0, loss = 0;
  for (const LinkSimResult& r : runs) {
    final_kbps += r.settling(10s, 50s).final_kbps;
    loss += r.viewer_loss_pct(20s, 50s);
  }
  EXPECT_GE(final_kbps / static_cast<double>(runs.size()), 1380);
  EXPECT_LT(loss / static_cast<double>(runs.size()), 1.6);
}

// The delivery times of the frames with from < t ≤ to: the median and the 95th percentile, ms.
std::pair<double, double> delivery(const LinkSimResult& r, Ms from, Ms to) {
  const std::vector<double> d = r.delivery_ms(from, to);
  if (d.empty()) return {0, 0};
  return {d[d.size() / 2], d[d.size() * 95 / 100]};
}

struct LinkCase {
  std::string name;
  LinkSimConfig config;
  std::function<void(const LinkSimResult&)> check;  // of each seed's run
  bool falls_back = false;
  int seeds = 1;  // runs with the seeds 1 to this
  std::function<void(const std::vector<LinkSimResult>&)> across = {};  // of all the runs together
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

std::vector<LinkCase> link_cases() {
  std::vector<LinkCase> cases;
  cases.push_back({"FourToTwoMbit", drop_to_two_mbit(), lives_below_two_mbit(2.5), false, 8, on_average_below_two_mbit});

  // The same drop with 50 ms each way: feedback and resends come 100 ms later, which the loss
  // rule's 300 ms spacing and the resends' round-trip gate absorb; the same bounds hold but for
  // the loss, which a longer wait for the resends raises.
  LinkSimConfig long_trip = drop_to_two_mbit();
  long_trip.link.delay = 50ms;
  cases.push_back({"FourToTwoMbitOverAHundredMsRoundTrip", long_trip, lives_below_two_mbit(3.5), false, 8});

  cases.push_back({"TwoToEightMbit", link(2000, 32s, {{12s, 8000}}),
                   [](const LinkSimResult& r) {
                     // Below the 2 Mbit/s link before the raise, as in the cases above [at most
                     // 1728].
                     EXPECT_LT(r.mean_target(6s, 12s), 1800);
                     // Then it climbs: past the capacity it had estimated the increase is
                     // additive, 400 kbit/s a second, after at most 3 s of a loss cut's holddown:
                     // from at least 1000, 10 s after the raise it is past 3800 [4320 to 6000]
                     // and it reaches the cap within 16 s [9.7 to 14.2 s].
                     EXPECT_GE(r.target_at(22s), 3800);
                     const std::optional<Ms> capped = r.reaches(kCapKbps, 12s);
                     ASSERT_TRUE(capped.has_value());
                     EXPECT_LE(*capped, 28s);
                     // There the 8 Mbit/s link's 54 kB queue takes even a key frame (75 kB,
                     // leaving at 12 Mbit/s in 50 ms while the link takes 50 kB): no loss. The
                     // 25 ms of queue it builds is a delay the detector may see: an overuse cut
                     // to 0.85 of the received rate now and then, one at a time [none in 40 seeds;
                     // with feedback every 100 ms instead of 50, the lowest after the cap 4891].
                     EXPECT_GE(r.min_target(*capped, 32s), 4500);
                     EXPECT_EQ(r.changes("loss", 13s, 32s), 0u);
                     EXPECT_LT(r.viewer_loss_pct(13s, 32s), 0.5);
                   },
                   false, 8});

  cases.push_back({"OneMbit", link(1000, 20s),
                   [](const LinkSimResult& r) {
                     // Between the floor and the link: the 10 kB queue overflows at every key
                     // frame (3 budgets, 2 s apart) above about 800 kbit/s, and the loss rule cuts
                     // back then [mean 646 to 734, highest 1296].
                     EXPECT_LT(r.mean_target(5s, 20s), 950);
                     EXPECT_GE(r.min_target(5s, 20s), kFloorKbps);
                     EXPECT_LE(r.max_target(5s, 20s), 1400);
                     // Those key frames lose packets at the link; resends heal most [0.76 to
                     // 3.71 % lost at the viewer; 1.86 to 6.02 % with the pacing at 2.5 × the
                     // target].
                     EXPECT_LT(r.viewer_loss_pct(5s, 20s), 5.0);
                   },
                   false, 8, [](const std::vector<LinkSimResult>& runs) {
                     // A frame's burst adds half its size to the queue, not 0.6 of it as at 2.5 ×
                     // the target: on average under 3.2 % lost [40 seeds: 2.31 %, 3.85 % at 2.5;
                     // these 8: 2.22 %, 4.68 % at 2.5].
                     double loss = 0;
                     for (const LinkSimResult& r : runs) loss += r.viewer_loss_pct(5s, 20s);
                     EXPECT_LT(loss / static_cast<double>(runs.size()), 3.2);
                   }});

  cases.push_back({"FiveHundredKbit", link(500, 20s), [](const LinkSimResult& r) {
                     // Under the floor: the target sits at the floor and nothing else moves it.
                     EXPECT_EQ(r.min_target(4s, 20s), kFloorKbps);
                     EXPECT_EQ(r.max_target(4s, 20s), kFloorKbps);
                     // Half the frame rate below 1200 kbit/s, and frames keep coming at it.
                     const auto frames = std::count_if(r.frames.begin(), r.frames.end(), [](const Frame& f) {
                       return f.t > 5s;
                     });
                     EXPECT_NEAR(static_cast<double>(frames) / 15.0, 15.0, 0.5);
                     // The link stays full (RTP is 1208 of a full packet's 1260 bytes: 479 kbit/s).
                     EXPECT_GT(received_kbps(r, 5s, 20s), 450);
                   }});

  cases.push_back({"TwentyMbit", link(20000, 20s), [](const LinkSimResult& r) {
                     // Nothing limits it but the cap: 8 % a second from 2500 reaches 6000 after
                     // 11.4 s, and the cap holds from there.
                     EXPECT_EQ(r.target_at(13s), kCapKbps);
                     EXPECT_EQ(r.max_target(0s, 20s), kCapKbps);
                     EXPECT_EQ(r.totals.link_dropped, 0u);
                     EXPECT_EQ(r.changes("loss", 0s, 20s) + r.changes("overuse", 0s, 20s), 0u);
                     // A frame of average size (25 kB at the cap) leaves at once, within the
                     // pacer's allowance, and takes the link 10 ms: the median frame arrives in
                     // under 10 ms of its tick [8.56 to 8.93; 15 without the allowance].
                     EXPECT_LT(delivery(r, 13s, 20s).first, 10.0);
                   }});

  cases.push_back({"TwoHundredMbitAsLoopback", link(200000, 20s), [](const LinkSimResult& r) {
                     EXPECT_EQ(r.target_at(13s), kCapKbps);
                     // What pacing adds where the link adds nothing: at the median nothing (the
                     // frame leaves within the allowance) [0.86 to 0.89 ms; 5 with the pacing at
                     // 1.5 × the target, 15 without the allowance]; at the 95th percentile at most
                     // one burst interval, for a frame above the allowance [1.07 to 5.0 ms].
                     const auto [median, p95] = delivery(r, 13s, 20s);
                     EXPECT_LT(median, 2.0);
                     EXPECT_LT(p95, 6.0);
                   }});

  LinkSimConfig lossy = link(20000, 20s);
  lossy.link.loss = 0.01;
  cases.push_back({"OnePercentRandomLoss", lossy, [](const LinkSimResult& r) {
                     // 1 % is under the loss rule's 10 % cut, and at 25 to 60 records a window
                     // the estimate stays far under it (40 seeds: at most 8 %): no loss cut.
                     EXPECT_EQ(r.changes("loss", 0s, 20s), 0u);
                     const double highest = std::max_element(r.trace.begin(), r.trace.end(), [](auto& a, auto& b) {
                                              return a.loss_estimate < b.loss_estimate;
                                            })->loss_estimate;
                     EXPECT_LT(highest, 0.1);
                     // It climbs nearly as without loss (6000 at 12 s). Two or three losses in a
                     // window lift the estimate over the 2 % that holds an increase, in about one
                     // step of eight; and a resend that arrives before the feedback has reported
                     // its original lost is reported received under the original's number and
                     // send time, a delay sample of tens of ms that now and then ends in an
                     // overuse cut (none without resends). 40 seeds: 4477 to 5832 at 12 s.
                     EXPECT_GE(r.target_at(12s), 4300);
                   }});

  LinkSimConfig no_feedback = link(4000, 10s);
  no_feedback.reverse.feedback_never = true;
  cases.push_back({"FeedbackNeverComes", no_feedback,
                   [](const LinkSimResult& r) {
                     // 5 s after the media started (the first packets go out in the first
                     // tick, at 33 ms, and the next tick, at 66 ms, sees them), at that step.
                     ASSERT_TRUE(r.fell_back_at.has_value());
                     EXPECT_GE(*r.fell_back_at, 5066ms);
                     EXPECT_LT(*r.fell_back_at, 5140ms);
                     EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                                             [](const LogLine& l) {
                                               return l.text == "[cc] no TWCC feedback after 5000ms - falling back to abr";
                                             }),
                               1);
                     // Until then the delay-based controller held its start, and the loss-based one
                     // took it over as its own (no viewer report has come, so it keeps it).
                     for (const Decision& d : r.decisions) EXPECT_EQ(d.reason, "no-feedback") << d.t.count();
                     EXPECT_EQ(r.min_target(200ms, 10s), 2500);
                     EXPECT_EQ(r.max_target(200ms, 10s), 2500);
                   },
                   true});

  LinkSimConfig stops = link(4000, 22s);
  stops.reverse.feedback_stops_at = 10s;
  cases.push_back({"FeedbackStopsAfterItFlowed", stops, [](const LinkSimResult& r) {
                     // The target is held where it was (the step without records touches
                     // nothing but the cap), there is no fall-back (feedback did come), and the
                     // hold reports say "stale" once 2 s have passed without records.
                     // The last feedback, sent at 9.94 s, is taken by the step after it.
                     const std::int32_t held = r.target_at(10200ms);
                     EXPECT_EQ(r.min_target(10200ms, 22s), held);
                     EXPECT_EQ(r.max_target(10200ms, 22s), held);
                     bool stale = false;
                     for (const Decision& d : r.decisions) {
                       if (d.t <= 10200ms) continue;
                       EXPECT_FALSE(d.changed) << d.reason << " at " << d.t.count();
                       if (d.t > 12100ms) {
                         EXPECT_EQ(d.reason, "stale") << d.t.count();
                       }
                       stale = stale || d.reason == "stale";
                     }
                     EXPECT_TRUE(stale) << "a hold report within 10 s of stale steps";
                   }});
  return cases;
}

class LinkCases : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkCases, TheControllerDoesWhatItMustOnTheLink) {
  const LinkCase& c = GetParam();
  std::vector<LinkSimResult> runs;
  for (int seed = 1; seed <= c.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LinkSimConfig config = c.config;
    config.seed = static_cast<std::uint64_t>(seed);
    const LinkSimResult& r = runs.emplace_back(run_link_sim(config));
    EXPECT_EQ(r.fell_back_at.has_value(), c.falls_back);
    // Once the first step set it, the target never leaves the floor and the cap.
    EXPECT_GE(r.min_target(200ms, config.duration), kFloorKbps);
    EXPECT_LE(r.max_target(0s, config.duration), kCapKbps);
    c.check(r);
  }
  if (c.across) c.across(runs);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkCases, testing::ValuesIn(link_cases()),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(LinkSim, ASeedGivesTheSameRunEveryTime) {
  LinkSimConfig c = link(4000, 12s, {{4s, 2000}});
  c.link.loss = 0.01;
  c.seed = 7;
  const LinkSimResult first = run_link_sim(c);
  EXPECT_TRUE(run_link_sim(c) == first);
  // And the seed is what varies it: frame sizes and losses differ with another.
  c.seed = 8;
  const LinkSimResult other = run_link_sim(c);
  EXPECT_FALSE(other.frames == first.frames);
  EXPECT_FALSE(other.trace == first.trace);
}

}  // namespace
}  // namespace kelvora::linksim
