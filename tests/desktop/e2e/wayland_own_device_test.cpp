// An own-device connect to a host in a Wayland session (tests/fixtures/wayland): the host made
// available through presence accepts the connect by itself, and accepting is where its user is
// asked to share the screen. Allowed, the session's media capture through the portal session of
// that consent; refused, the connect is refused and no media start. The dialog is asked beside
// the presence loop: left open, the loop keeps its keep-alives, and a viewer that gives up closes
// it, leaving nothing shared. Run by ctest's Wayland.HostWithChromiumAndOurViewer; skipped
// elsewhere.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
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

// The server's lines of the peer that registered `device` that contain `needle`.
std::size_t host_lines_with(testing::PresenceRig& rig, const std::string& device, const std::string& needle) {
  std::string peer;
  for (const std::string& line : rig.server.lines())
    if (const auto at = line.find(" registered " + device); at != std::string::npos) peer = line.substr(0, at);
  if (peer.empty()) return 0;
  std::size_t count = 0;
  for (const std::string& line : rig.server.lines())
    if (line.starts_with(peer + " ") && line.find(needle) != std::string::npos) ++count;
  return count;
}

TEST(WaylandOwnDevice, ADialogLeftOpenKeepsPresenceAliveAndAViewerThatGivesUpClosesIt) {
  if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  rendezvous_fixture::ServerConfig config = testing::with_devices();
  nlohmann::json table = nlohmann::json::parse(config.devices_json);
  table["peer_gone_before_consent"] = true;  // the server says when a connecting viewer goes
  config.devices_json = table.dump();
  testing::PresenceRig host(config);
  host.env.unset("RC_SYNTH_CAPTURE");
  ASSERT_TRUE(host.go());
  ASSERT_TRUE(host.server.wait_for_line("registered dev-pc"));

  // The viewer asks and waits 75 s for the host to take it; nobody answers the dialog.
  auto viewer = std::async(std::launch::async, [&] {
    rc_net::DeviceConnectTimings timings;
    timings.accept_wait = 75s;
    return runtime::block_on(host.rt, rc_net::connect_device(host.server.url(), "tok-a", "Laptop", "dev-pc", "123456",
                                                             std::nullopt, timings));
  });
  testing::DialogAnswer shown("seen", host.dir.path());
  ASSERT_TRUE(shown.answered()) << shown.output();
  const std::size_t pings = host_lines_with(host, "dev-pc", " ping");
  std::this_thread::sleep_for(60s);
  // A keep-alive every 300 ms all along: the loop was not waiting on the dialog.
  EXPECT_GE(host_lines_with(host, "dev-pc", " ping") - pings, 60u);
  EXPECT_EQ(host.server_lines_with("registered dev-pc"), 1u) << "the host lost its presence connection";

  // The viewer gives up at the end of its wait: the host hears it is gone and closes the dialog.
  const auto gave_up = viewer.get();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), "timed out waiting for the host to accept");
  testing::DialogAnswer closed("gone", host.dir.path(), 30s);
  EXPECT_TRUE(closed.answered()) << closed.output();
  EXPECT_TRUE(eventually([&] {
    return host.has_line("[presence] the connecting viewer gave up: the screen-sharing dialog is closed");
  }));
  // An "Allow" now finds nothing to allow, and nothing of the sharing is left.
  testing::DialogAnswer late("allow", host.dir.path(), 5s);
  EXPECT_FALSE(late.answered()) << late.output();
  // (The portal and PipeWire take a moment to drop what the stand-in's own look at the screen had.)
  std::vector<std::string> sessions, nodes;
  EXPECT_TRUE(eventually([&] { return (sessions = testing::portal_sessions()).empty(); }, 20s))
      << ::testing::PrintToString(sessions);
  EXPECT_TRUE(eventually([&] { return (nodes = testing::screen_cast_nodes()).empty(); }, 20s))
      << ::testing::PrintToString(nodes);
  EXPECT_EQ(host.server_lines_with(R"("type":"consent")"), 0u) << "a consent went to a viewer that had gone";
}

}  // namespace
}  // namespace kelvora
