// The host's commands against the fake portal (tests/fixtures/wayland/fake_portal), for what the
// real desktop cannot show: a portal without remote devices shares the picture only, and our own
// viewer (a second App) is told so by the hello; the portal closing the session ends the live
// session on both sides and withdraws a code still waiting; a start the portal ends otherwise
// than by the user's Cancel is a failure, not a refusal, and neither meets anyone. Run by ctest's
// Wayland.FakePortalHost; skipped elsewhere.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <atomic>
#include <string>

#include "desktop/viewer/viewer_connect.h"
#include "e2e/wayland_host_rig.h"
#include "platform/fake_portal_steer.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

using kelvora::testing::steer_fake_portal;

class FakePortalHost : public testing::WaylandHostRig {
 protected:
  FakePortalHost() : WaylandHostRig(testing::WaylandDesktop::fake_portal) {}
  void TearDown() override {
    if (!IsSkipped()) steer_fake_portal("AnswerStartWith", g_variant_new("(u)", 0u));
    WaylandHostRig::TearDown();
  }
};

TEST_F(FakePortalHost, OurViewerIsToldItViewsOnlyAndThePortalsCloseEndsTheSessionOnBothSides) {
  const std::string code = "FP45VO";
  testing::Started shared = share(code);
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"FP45VO"})", 60s));
  // Our viewer, as the page's canvas path joins: it hears each hello's word on control.
  auto control = std::make_shared<std::atomic<int>>(-1);
  ViewerSupervisorEnv supervision = viewer_supervisor_env(
      viewer_, [](std::string_view) {}, [control](bool allowed) { control->store(allowed ? 1 : 0); });
  auto joined = runtime::block_on(rt_, runtime::timeout(120s, viewer_connect_signal(viewer_, supervision, code)));
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error() : "timed out");
  ASSERT_EQ(shared.outcome(60s), "ok");

  EXPECT_TRUE(testing::eventually([&] { return control->load() == 0; }, 60s)) << "the viewer heard no view-only hello";
  EXPECT_TRUE(events_->wait_for("control-not-allowed null", 30s)) << events_->text();
  const auto viewer_session = current_session(*viewer_);
  ASSERT_NE(viewer_session, nullptr);
  EXPECT_TRUE(testing::eventually([&] { return viewer_session->rx_stats_snapshot().pkts > 0; }, 60s))
      << "no video reached the viewer";

  steer_fake_portal("CloseSessions");
  EXPECT_TRUE(events_->wait_for("sharing-stopped null", 30s)) << events_->text() << host_log();
  EXPECT_TRUE(host_logged("[capture] the desktop ended the screen sharing: the desktop ended the screen-sharing session"))
      << host_log();
  EXPECT_EQ(current_session(*app_), nullptr);
  // The host's side closed: the viewer's connection ends as on the host's own stop.
  EXPECT_TRUE(testing::eventually([&] { return viewer_session->is_closed(); }, 60s));
}

TEST_F(FakePortalHost, ThePortalsCloseWithdrawsACodeWaitingForItsViewer) {
  testing::Started shared = share("FP45WT");
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"FP45WT"})", 60s));
  steer_fake_portal("CloseSessions");
  EXPECT_EQ(shared.outcome(30s), "Screen sharing was stopped on this computer.");
  EXPECT_TRUE(first_socket_ended()) << "the host's socket stayed open";
  EXPECT_EQ(app_->session_gen->load(), 0u) << "no host media started";
}

TEST_F(FakePortalHost, AStartThePortalEndsIsAFailureACancelARefusalAndNeitherMeetsAnyone) {
  struct Case {
    std::uint32_t response;
    const char* text;
  };
  for (const Case& c : {Case{2, "Screen sharing failed: the desktop could not start it."},
                        Case{1, "Screen sharing was not allowed."}}) {
    SCOPED_TRACE(c.response);
    steer_fake_portal("AnswerStartWith", g_variant_new("(u)", c.response));
    auto reply = invoke("host_start_signal", {{"code", "FP45NO"}});
    EXPECT_EQ(text_of(reply, 60s), std::string("error: ") + c.text);
  }
  EXPECT_FALSE(server_.wait_for_line(R"("role":"host")", 1s)) << "the host reached the rendezvous server";
  EXPECT_EQ(current_session(*app_), nullptr);
  EXPECT_EQ(app_->session_gen->load(), 0u) << "no host media started";
}

}  // namespace
}  // namespace kelvora
