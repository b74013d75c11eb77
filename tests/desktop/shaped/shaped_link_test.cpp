// Rate control on a link of limited capacity: our host sends the synthetic screen over loopback
// shaped to 2 Mbit/s, to our viewer or to headless Chromium. The delay-based target settles
// below the limit and, paced, Chromium as the viewer loses under 3 % of the packets once it has
// (our viewer, which counts a packet healed late as lost, under 6 %); raised to 8 Mbit/s, the link
// lets the target climb.
//
// Those levels say something about the controller only when the encoder could produce what the
// target asked for: on a loaded machine it may take 300 ms a frame, send a quarter of the target
// and never fill the link, and the target then stays wherever it was. Each phase is judged on what
// the host's encoder produced over it; a phase in which it fell short is not judged on its target
// or loss, and the test ends as skipped, saying so with the figures. What holds on any run is
// checked on every run: the controller reports, the video flows, nothing falls back.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shaped/link_shaper.h"
#include "shaped/shaped_rig.h"

namespace kelvora::shaped {
namespace {

constexpr int kLimitKbit = 2000;
constexpr int kRaisedKbit = 8000;
constexpr double kPhaseS = 25;
constexpr double kRaisedPhaseS = 45;
constexpr double kSettledFromS = 13;  // the second half of a phase counts as settled
// The encoder reached the link over a phase when it produced at least a share of the lesser of the
// link's rate and the mean target (0.95 to 1.07 times the target when it keeps up). At 2 Mbit/s,
// 0.8: such an encoder fills the link once the target passes 2500 kbit/s, within the 1.5 times the
// link the target may reach. At 8 Mbit/s, 0.7: the controller raises the target only up to 1.5
// times the received rate, so an encoder under two thirds of the target ends the climb by itself.
constexpr double kLimitedReachShare = 0.8;
constexpr double kRaisedReachShare = 0.7;

// Why the encoder could not have filled a link of `link_kbit` over `s`, or nothing when it could:
// then the rate control, not the encoder, limited what was sent.
std::optional<std::string> encoder_short_of_link(const std::vector<Sample>& s, int link_kbit, double share) {
  const EncoderRate out = encoder_rate(s);
  const double target = mean_target(s);
  if (out.kbps >= share * std::min(target, static_cast<double>(link_kbit))) return std::nullopt;
  return fmt::format(
      "the encoder could not reach the link: at {} kbit/s it produced {:.0f} kbit/s against a mean target of {:.0f} "
      "kbit/s, {:.1f} frames a second ({:.1f} of them with a packet) at {:.1f} ms a frame",
      link_kbit, out.kbps, target, out.frames, out.packets, out.work_ms);
}

std::string encoder_figures(const std::vector<Sample>& s) {
  const EncoderRate out = encoder_rate(s);
  return fmt::format("encoder {:.0f} kbit/s, {:.1f} frames a second ({:.1f} with a packet), {:.1f} ms a frame",
                     out.kbps, out.frames, out.packets, out.work_ms);
}

class ShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = own_network_namespace()) GTEST_FAIL() << *why;
    ASSERT_TRUE(shaper_.set_rate_kbit(kLimitKbit)) << "tc qdisc add failed";
    t0_ = Clock::now();
  }

  // 25 s at 2 Mbit/s, then 45 s at 8 Mbit/s (the additive climb out of the saw-tooth of the limited
  // phase is slow on a loaded machine), with the checks of each phase.
  // `max_loss`: the share of packets the viewer may lose over the last 12 s at 2 Mbit/s.
  // Returns why the target's levels were not judged, when a phase's encoder fell short.
  std::optional<std::string> run_phases(const HostRig& host, double max_loss, const std::function<Sample()>& take) {
    // The phases count from the controller's first report: until then the trace holds only the
    // start value, and how long the peer takes to start and answer depends on the machine.
    for (int i = 0; i < 2400 && !host.log().contains("[gcc] "); ++i) std::this_thread::sleep_for(50ms);
    if (!host.log().contains("[gcc] ")) {
      ADD_FAILURE() << "the rate control never reported a target";
      return std::nullopt;
    }
    const auto sample = [&] {
      Sample x = take();
      x.encoded = host.encoder_output();
      return x;
    };
    t0_ = Clock::now();
    std::vector<Sample> s;
    record(s, t0_, kPhaseS, sample);
    const std::vector<Sample> settled = between(s, kSettledFromS, kPhaseS);
    // Paced, the frames' bursts fit the link's queue: once the target has come down, hardly a
    // packet is lost. Judged on the receiver's counts, not on how fast anything happened.
    const Delivery limited = delivery(settled);
    std::cout << "limited: target mean " << mean_target(settled) << " max " << max_target(settled) << " kbit/s, lost "
              << limited.lost << " of " << limited.lost + limited.received << "; " << encoder_figures(settled) << "\n";
    EXPECT_GT(limited.received, 200u) << "the video did not flow";
    const std::optional<std::string> limited_short = encoder_short_of_link(settled, kLimitKbit, kLimitedReachShare);
    if (!limited_short) {
      // The target may probe above the link for a moment: what counts is that it stays below it on
      // the whole and that the viewer hardly loses a packet. The controller bounds an increase by
      // 1.5 times the received rate, so a target above that is not following the link at all.
      EXPECT_LT(mean_target(settled), kLimitKbit);
      EXPECT_LT(max_target(settled), 1.5 * kLimitKbit);
      EXPECT_LT(limited.loss_fraction(), max_loss);
    }

    if (!shaper_.set_rate_kbit(kRaisedKbit)) {
      ADD_FAILURE() << "tc qdisc change failed";
      return std::nullopt;
    }
    const double raised_at = s.back().t;
    record(s, t0_, kRaisedPhaseS, sample);
    const std::vector<Sample> raised = between(s, raised_at, 1e18);
    std::cout << "raised: target mean " << mean_target(raised) << " max " << max_target(raised) << " kbit/s; "
              << encoder_figures(raised) << "\n";
    EXPECT_FALSE(host.log().contains("falling back to abr"));
    const std::optional<std::string> raised_short = encoder_short_of_link(raised, kRaisedKbit, kRaisedReachShare);
    if (!raised_short) {
      EXPECT_GT(max_target(raised), kLimitKbit);
      // Against the settled phase only where that one was limited by the link too.
      if (!limited_short) {
        EXPECT_GT(max_target(raised), 1.2 * max_target(settled));
      }
    }
    if (HasFailure()) {
      for (const auto& line : host.log().lines())
        if (!line.starts_with("[diag1s]")) std::cout << line << "\n";
      run_tool({KELVORA_TC, "-s", "qdisc", "show", "dev", "lo"});
    }
    if (limited_short && raised_short) return *limited_short + "; " + *raised_short;
    return limited_short ? limited_short : raised_short;
  }

  LinkShaper shaper_;
  Clock::time_point t0_;
};

TEST_F(ShapedLink, OurViewerTargetSettlesBelowTheLimitAndClimbsWhenItIsRaised) {
  HostRig host;
  host.start(host.answer_with_our_viewer());
  // Our viewer asks for a key frame whenever a gap stays unhealed for 200 ms and counts a packet
  // healed later as lost. Frames after a pause leave paced from a small allowance, and after a
  // loss cut only loss of the packets sent after it cuts again (one overflow used to bring five or
  // six cuts): 1.9 to 2.1 % lost in the last 12 s of three runs at load average 11 to 15, but 4.8 %
  // in one run beside a whole sanitizer test run (2.4 to 3.3 % before), too close to 3 % for a
  // test: the climbs still end by loss, as the delay detector does not see the queue fill.
  const auto unjudged = run_phases(host, 0.06, [&] {
    const rc_net::RxStatsSnapshot st = host.our_viewer_stats();
    Sample s;
    s.target_kbps = host.target_kbps();
    s.lost = st.lost;
    s.received = st.pkts;
    return s;
  });
  if (unjudged) GTEST_SKIP() << *unjudged;
}

TEST_F(ShapedLink, ChromiumViewerTargetSettlesBelowTheLimitAndClimbsWhenItIsRaised) {
  HostRig host;
  ChromiumRig chromium(kChromiumViewerPage);
  host.start(chromium.answer(host.offer()));
  const auto unjudged =
      run_phases(host, 0.03, [&] { return viewer_page_sample(chromium.latest_stats(), host.target_kbps()); });
  const std::vector<double>& last = chromium.latest_stats();
  ASSERT_GE(last.size(), 3u);
  EXPECT_GT(last[2], 300) << "frames Chromium decoded";
  if (unjudged) GTEST_SKIP() << *unjudged;
}

}  // namespace
}  // namespace kelvora::shaped
