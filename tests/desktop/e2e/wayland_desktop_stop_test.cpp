// The desktop ending the screen sharing by itself (tests/fixtures/wayland): the test plays GNOME's
// own Stop by ending the portal's GNOME backend by its PID, so mutter stops the sharing sessions it
// made for it and the stream's node goes away, as on a real Stop. A live session then ends on both
// sides as the host's own stop ends it, and a code still waiting for its viewer is withdrawn. Each
// test ends the backend of its desktop, so ctest runs each in a desktop of its own
// (Wayland.DesktopStop*); skipped elsewhere.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/wayland_host_rig.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WaylandDesktopStop : public testing::WaylandHostRig {
 protected:
  // What the desktop's Stop does here: the backend that made the sharing sessions goes.
  void stop_the_sharing_on_the_desktop() {
    const char* pid = std::getenv("KELVORA_WAYLAND_PORTAL_BACKEND_PID");
    ASSERT_NE(pid, nullptr) << "the fixture names the portal backend it started";
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM), 0);
    stopped_at_ = Clock::now();
  }
  // Time since the stop, for the report.
  long long ms_since_stop() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at_).count();
  }
  Clock::time_point stopped_at_{};
};

TEST_F(WaylandDesktopStop, ALiveSessionEndsOnBothSidesAsTheHostsOwnStopEndsIt) {
  testing::WaylandTestWindow window(dir_.path());
  ASSERT_TRUE(window.wait_ready()) << window.log();
  window.toggle_animation();  // a moving screen: frames flow until the stop
  const std::string code = "WL45ST";
  testing::DialogAnswer person("allow", dir_.path());
  testing::Started shared = share(code);
  ASSERT_TRUE(person.answered()) << person.output();
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"WL45ST"})", 60s));
  chromium_joins(code);
  ASSERT_EQ(shared.outcome(180s), "ok") << page_log();
  ASSERT_TRUE(wait_page([](const std::string& l) { return l.starts_with("video ") && !l.starts_with("video 0 "); }, 120s))
      << page_log();
  const auto session = current_session(*app_);
  ASSERT_NE(session, nullptr);

  stop_the_sharing_on_the_desktop();
  // The host ends the session and tells its page; the viewer's connection goes.
  EXPECT_TRUE(events_->wait_for("sharing-stopped null", 60s)) << events_->text() << host_log();
  std::printf("the host ended the session %lld ms after the desktop's stop\n", ms_since_stop());
  EXPECT_TRUE(host_logged("[capture] the desktop ended the screen sharing: the screen stream ended")) << host_log();
  EXPECT_EQ(current_session(*app_), nullptr);
  EXPECT_TRUE(session->is_closed());
  EXPECT_FALSE(events_->has("control-ended null")) << "the page is not told that the viewer left";
  // The viewer hears it as on the host's own stop: its control channel closes, which a page takes
  // for the host gone (its connection's own state follows only once its ICE gives up).
  EXPECT_TRUE(wait_page([](const std::string& l) { return l == "close rc"; }, 60s)) << page_log();
  std::printf("the viewer's control channel closed %lld ms after the desktop's stop\n", ms_since_stop());
}

TEST_F(WaylandDesktopStop, ACodeWaitingForItsViewerIsWithdrawn) {
  const std::string code = "WL45WT";
  testing::DialogAnswer person("view", dir_.path());
  testing::Started shared = share(code);
  ASSERT_TRUE(person.answered()) << person.output();
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"WL45WT"})", 60s));

  stop_the_sharing_on_the_desktop();
  EXPECT_EQ(shared.outcome(60s), "Screen sharing was stopped on this computer.");
  std::printf("the code was withdrawn %lld ms after the desktop's stop\n", ms_since_stop());
  // Its socket is gone from the rendezvous server: no viewer can meet it any more.
  EXPECT_TRUE(first_socket_ended()) << "the host's socket stayed open";
  EXPECT_EQ(current_session(*app_), nullptr);
  EXPECT_EQ(app_->session_gen->load(), 0u) << "no host media started";
}

}  // namespace
}  // namespace kelvora
