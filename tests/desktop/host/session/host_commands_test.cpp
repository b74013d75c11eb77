// The manual host path: host_start's offer answered by our own viewer and applied by
// host_finish, on loopback, with the synthetic screen.
#include <desktop/host/session/host_commands.h>

#include <gtest/gtest.h>

#include <thread>

#include <rc-net/session_setup.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/time.h>

#include "quiet_input_sink.h"
#include "capture_test_run.h"
#include "host/shared_log.h"
#include "page_events.h"
#include "test_env.h"
#include "wait_until.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// Counts the VP8 frames that reach a viewer within `limit`.
runtime::Task<std::size_t> count_samples(rc_net::PeerEventReceiver& events, std::size_t enough,
                                         std::chrono::seconds limit) {
  std::size_t n = 0;
  const auto until = runtime::Clock::now() + limit;
  while (n < enough) {
    auto next = co_await runtime::select(events.recv(), runtime::sleep_until(until));
    if (next.index() == 1) break;
    std::optional<rc_net::PeerEvent> event = std::get<0>(std::move(next));
    if (!event) break;
    if (std::holds_alternative<rc_net::peer_event::Sample>(*event)) ++n;
  }
  co_return n;
}

struct CommandRig {
  // Declared before the sessions: their timers and sockets belong to its io_context, so they must
  // be let go before it is destroyed.
  runtime::Runtime rt{4};
  CommandRig() { env.set("RC_SYNTH_CAPTURE", "text").unset("RC_FPS").unset("RC_CC"); }
  ~CommandRig() {
    app->session_gen->fetch_add(1);
    if (auto s = current_session(*app)) (void)runtime::block_on(rt, s->close_session());
    std::this_thread::sleep_for(200ms);
  }
  HostMediaOptions options() {
    HostMediaOptions o;
    o.log = testing::shared_log(log);
    o.encode.boost = [](const LogFn&) {};
    o.input_sink = [] { return testing::quiet_input_sink(); };
    return o;
  }
  runtime::Result<std::string> start() {
    return runtime::block_on(rt, host_start(app, rt.executor(), options(), testing::recording(events)));
  }
  runtime::Result<void> finish(std::string answer) { return runtime::block_on(rt, host_finish(app, std::move(answer))); }

  testing::ScopedEnv env;
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::shared_ptr<testing::PageEvents> events = std::make_shared<testing::PageEvents>();
  std::shared_ptr<App> app = std::make_shared<App>();
  std::optional<rc_net::SessionSetup> viewer;
};

TEST(HostCommands, StartOffersFinishAppliesAndTheViewerGetsTheScreen) {
  CommandRig rig;
  EXPECT_EQ(rig.finish("v=0").error(), "no active session");

  auto offer = rig.start();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_TRUE(offer->starts_with("v=0")) << *offer;
  EXPECT_NE(offer->find("a=candidate:"), std::string::npos) << "every local candidate is in the offer";
  EXPECT_EQ(rig.app->session_gen->load(), 1u) << "the media started";
  const auto first = current_session(*rig.app);
  ASSERT_TRUE(first);

  std::vector<rtc::IceServer> none;
  auto answered = runtime::block_on(rig.rt, rc_net::viewer_answer(std::move(none), *offer));
  ASSERT_TRUE(answered) << answered.error();
  auto& viewer = rig.viewer.emplace(std::move(answered).value());
  const auto applied = rig.finish(viewer.sdp);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_GE(runtime::block_on(rig.rt, count_samples(viewer.events, 10, 60s)), 10u);

  // A second answer is refused by the peer connection; the session stays active and running.
  const auto again = rig.finish(viewer.sdp);
  EXPECT_FALSE(again);
  EXPECT_EQ(current_session(*rig.app), first);
  EXPECT_GE(runtime::block_on(rig.rt, count_samples(viewer.events, 5, 30s)), 5u);

  // A new host_start replaces the session: the old one is closed, the media move on.
  auto second = rig.start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(current_session(*rig.app), first);
  EXPECT_TRUE(first->is_closed());
  // The old send task may retire its generation while the old session closes, before the new
  // start moves the counter on: 2 or 3.
  const std::uint64_t now = rig.app->session_gen->load();
  EXPECT_TRUE(now == 2 || now == 3) << now;
  bool old_stopped = false;
  for (int i = 0; i < 500 && !old_stopped; ++i) {
    const auto lines = rig.log->copy();
    old_stopped = std::find(lines.begin(), lines.end(), "[capture] stopped (gen 1)") != lines.end();
    if (!old_stopped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(old_stopped);
  (void)runtime::block_on(rig.rt, viewer.session->close_session());
  EXPECT_TRUE(rig.events->copy().empty()) << "a displaced session's end is no news for the page";
}

// The viewer of a manual session goes (here it closes its end): the page hears "control-ended",
// and the closed session stays the active one until a stop or the next connect.
TEST(HostCommands, TheViewerLeavingIsToldToThePage) {
  CommandRig rig;
  auto offer = rig.start();
  ASSERT_TRUE(offer) << offer.error();
  const auto session = current_session(*rig.app);
  std::vector<rtc::IceServer> none;
  auto answered = runtime::block_on(rig.rt, rc_net::viewer_answer(std::move(none), *offer));
  ASSERT_TRUE(answered) << answered.error();
  auto& viewer = rig.viewer.emplace(std::move(answered).value());
  ASSERT_TRUE(rig.finish(viewer.sdp));
  ASSERT_GE(runtime::block_on(rig.rt, count_samples(viewer.events, 3, 60s)), 3u);
  EXPECT_TRUE(rig.events->copy().empty());

  (void)runtime::block_on(rig.rt, viewer.session->close_session());
  EXPECT_TRUE(testing::wait_until([&] { return !rig.events->copy().empty(); }, 60s)) << "closed: " << session->is_closed();
  EXPECT_EQ(rig.events->copy(), std::vector<std::string>{"control-ended null"});
  EXPECT_EQ(current_session(*rig.app), session);
}

TEST(HostCommands, StartWithoutCaptureChangesNothing) {
  CommandRig rig;
  rig.env.unset("RC_SYNTH_CAPTURE").unset("DISPLAY").unset("WAYLAND_DISPLAY");
  const auto refused = rig.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Screen capture isn't available: screen capture needs an X11 display (DISPLAY is not set)");
  EXPECT_FALSE(current_session(*rig.app));
  EXPECT_EQ(rig.app->session_gen->load(), 0u);
}

}  // namespace
}  // namespace kelvora
