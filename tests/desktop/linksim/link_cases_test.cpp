// The host's rate control on simulated links: one table of links, each run for a few seconds of
// simulated time through the real pacer, feedback path and controller, and judged by what the
// controller as written must achieve there. Beside each bound: why it is what it is. The frame
// source fills every budget, so the controller, not the encoder, is what limits the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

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

// A link that halves to 2 Mbit/s under a 4 Mbit/s start, with a 50 ms queue (16.5 kB at
// 2 Mbit/s), as the shaped-link benchmark runs it. The additive increase climbs back past the
// link within seconds of each cut, so the target saw-tooths; what must hold is where it lives.
void settles_below_two_mbit(const LinkSimResult& r) {
  // The mean over the 15 s after the drop has passed: under the link (a controller that did not
  // follow the feedback stays at its 2500 or climbs on to the cap), and well above the floor,
  // where one that cut for ever ends up: each loss cut takes at most half the rate, and after
  // the 3 s holddown the target climbs 400 kbit/s a second. 40 seeds: 1320 to 1580.
  EXPECT_LT(r.mean_target(15s, 30s), 1800);
  EXPECT_GT(r.mean_target(15s, 30s), 1000);
  // A climb past the link overflows the queue within a few hundred ms and is cut by the loss
  // rule then: the top of the saw-tooth stays near the link (40 seeds: at most 2327).
  EXPECT_LE(r.max_target(15s, 30s), 2600);
  // Each overflow loses the tail of the queue once (one loss cut per episode, resends heal most):
  // the viewer's own count, resends included, as the benchmark reads it. 40 seeds: 0.3 to 3.4 %.
  EXPECT_LT(r.viewer_loss_pct(15s, 30s), 5.0);
}

struct LinkCase {
  std::string name;
  LinkSimConfig config;
  std::function<void(const LinkSimResult&)> check;
  bool falls_back = false;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

std::vector<LinkCase> link_cases() {
  std::vector<LinkCase> cases;
  cases.push_back({"FourToTwoMbit", link(4000, 30s, {{8s, 2000}}), settles_below_two_mbit});

  // The same drop with 50 ms each way: feedback and resends come 100 ms later, which the loss
  // rule's 300 ms spacing and the resends' round-trip gate absorb; the same bounds hold.
  LinkSimConfig long_trip = link(4000, 30s, {{8s, 2000}});
  long_trip.link.delay = 50ms;
  cases.push_back({"FourToTwoMbitOverAHundredMsRoundTrip", long_trip, settles_below_two_mbit});

  cases.push_back({"TwoToEightMbit", link(2000, 32s, {{12s, 8000}}), [](const LinkSimResult& r) {
                     // Below the 2 Mbit/s link before the raise, as in the case above.
                     EXPECT_LT(r.mean_target(6s, 12s), 1800);
                     // Then it climbs: past the capacity it had estimated the increase is
                     // additive, 400 kbit/s a second, after at most 3 s of a loss cut's holddown:
                     // from at least 1000, 10 s after the raise it is past 3800 (5 seeds: 4499
                     // to 5096) and 18 s after it at the cap (all reached it by 16 s).
                     EXPECT_GE(r.target_at(22s), 3800);
                     EXPECT_EQ(r.target_at(30s), kCapKbps);
                     // At up to 6000 kbit/s the 8 Mbit/s link's 54 kB queue takes even a key
                     // frame (75 kB, leaving at 15 Mbit/s in 40 ms, while the link takes 40 kB):
                     // no loss once the link is raised.
                     EXPECT_EQ(r.changes("loss", 13s, 32s), 0u);
                     EXPECT_LT(r.viewer_loss_pct(13s, 32s), 0.5);
                   }});

  cases.push_back({"OneMbit", link(1000, 20s), [](const LinkSimResult& r) {
                     // Between the floor and the link: the 10 kB queue overflows at every key
                     // frame (3 budgets, 2 s apart) above about 800 kbit/s, and the loss rule cuts
                     // back then. 40 seeds: mean 687 to 748, highest 1320.
                     EXPECT_LT(r.mean_target(5s, 20s), 950);
                     EXPECT_GE(r.min_target(5s, 20s), kFloorKbps);
                     EXPECT_LE(r.max_target(5s, 20s), 1400);
                     // Those key frames lose packets at the link; resends heal most (40 seeds:
                     // 1.8 to 6.7 % lost at the viewer).
                     EXPECT_LT(r.viewer_loss_pct(5s, 20s), 9.0);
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
                   }});

  LinkSimConfig lossy = link(20000, 20s);
  lossy.link.loss = 0.01;
  cases.push_back({"OnePercentRandomLoss", lossy, [](const LinkSimResult& r) {
                     // 1 % is under the loss rule's 10 % cut, and at 25 to 60 records a window
                     // the estimate stays far under it (40 seeds: at most 7 %): no loss cut.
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
                     // overuse cut (none without resends). 40 seeds: 4528 to 5744 at 12 s.
                     EXPECT_GE(r.target_at(12s), 4300);
                   }});

  LinkSimConfig no_feedback = link(4000, 10s);
  no_feedback.reverse.feedback_never = true;
  cases.push_back({"FeedbackNeverComes", no_feedback,
                   [](const LinkSimResult& r) {
                     // 5 s after the media started (the first tick, at 33 ms), at that step.
                     ASSERT_TRUE(r.fell_back_at.has_value());
                     EXPECT_GE(*r.fell_back_at, 5033ms);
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
  const LinkSimResult r = run_link_sim(c.config);
  EXPECT_EQ(r.fell_back_at.has_value(), c.falls_back);
  // Once the first step set it, the target never leaves the floor and the cap.
  EXPECT_GE(r.min_target(200ms, c.config.duration), kFloorKbps);
  EXPECT_LE(r.max_target(0s, c.config.duration), kCapKbps);
  c.check(r);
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
