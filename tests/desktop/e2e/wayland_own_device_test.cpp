// An own-device connect to a host in a Wayland session (tests/fixtures/wayland): the host made
// available through presence accepts the connect by itself, and accepting is where its user is
// asked to share the screen. Allowed, the session's media capture through the portal session of
// that consent; refused, the connect is refused and no media start. Run by ctest's
// Wayland.HostWithChromiumAndOurViewer; skipped elsewhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <desktop/connect/active_session.h>
#include <rc-net/signal/device_flows.h>

#include "account/presence_rig.h"
#include "platform/wayland_desktop.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(WaylandOwnDevice, AConnectTheHostAcceptsSharesTheScreenOnlyWhenItsUserAllows) {
  if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    testing::PresenceRig host(testing::with_devices());
    host.env.unset("RC_SYNTH_CAPTURE");  // the screen, through the portal
    ASSERT_TRUE(host.go());
    ASSERT_TRUE(host.server.wait_for_line("registered dev-pc"));

    testing::DialogAnswer person(allow ? "allow" : "refuse", host.dir.path());
    rc_net::DeviceConnectTimings timings;
    timings.accept_wait = 180s;  // the dialog waits for its answer
    auto connected = runtime::block_on(host.rt, rc_net::connect_device(host.server.url(), "tok-a", "Laptop", "dev-pc",
                                                                      "123456", std::nullopt, timings));
    EXPECT_TRUE(person.answered()) << person.output();
    const std::string consent = std::string(R"(text {"type":"consent","request_id":"req-1","allow":)") +
                                (allow ? "true" : "false") + "}";
    EXPECT_TRUE(host.server.wait_for_line(consent));

    if (!allow) {
      ASSERT_FALSE(connected) << "the viewer was connected";
      EXPECT_EQ(connected.error(), "the device declined the connection");
      EXPECT_TRUE(host.has_line("[presence] connect refused: Screen sharing was not allowed."));
      EXPECT_EQ(host.events(), std::vector<std::string>{R"(incoming-connect-auto {"from":"Laptop"})"})
          << "the page is told of no session";
      EXPECT_EQ(current_session(*host.app), nullptr);
      EXPECT_EQ(host.app->session_gen->load(), 0u) << "no host media started";
      continue;
    }
    // The host supervisor's media capture through the consent the presence loop was given: with
    // no other source, the viewer's video can only be the portal's stream.
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(eventually([&] { return connected->session->rx_stats_snapshot().pkts > 0; }, 60s))
        << "the viewer receives no video";
    EXPECT_EQ(host.lines_starting("[capture] build failed"), std::vector<std::string>{});
    (void)runtime::block_on(host.rt, connected->session->close_session());
  }
}

}  // namespace
}  // namespace kelvora
