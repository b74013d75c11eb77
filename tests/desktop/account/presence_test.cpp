// Presence against the rendezvous test server: registration, the back-off schedule, reconnecting
// after the server dropped the socket, a connect of another device accepted automatically, and
// the server's reports that the viewer has gone.
#include <desktop/account/presence.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <desktop/connect/active_session.h>
#include <rc-net/signal/device_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>

#include "presence_rig.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PresenceRig;
using testing::with_devices;

// The refused start comes first: without a session, go() returns an error and leaves presence_tx
// empty, so the session is put back before the real start. The stop is then checked through what
// the server saw as well as through the local state.
TEST(Presence, RegistersOnceUnderTheSessionAndDeviceNameAndStopsWithAClose) {
  PresenceRig rig(with_devices());
  rig.app->auth.lock()->session.reset();
  EXPECT_EQ(rig.go().error(), "sign in and complete 2FA first");
  EXPECT_FALSE(rig.app->presence_tx.lock()->has_value());

  rig.app->auth.lock()->session = "tok-a";
  ASSERT_TRUE(rig.go());
  // This call also succeeds; the single register line counted below shows that it started no
  // second loop.
  ASSERT_TRUE(rig.go()) << "a second start changes nothing";
  EXPECT_TRUE(auth_snapshot(*rig.app).advertising);
  ASSERT_TRUE(rig.server.wait_for_line(R"(text {"type":"register","session":"tok-a","device":"alice's PC"})"));
  // The identifier comes with the server's answer to the register, some time after go() has
  // returned, so it is polled for.
  ASSERT_TRUE(eventually([&] { return rig.app->auth.lock()->device_id == std::optional<std::string>("dev-pc"); }));
  ASSERT_TRUE(rig.server.wait_for_line("1 ping", 10s)) << "keep-alive pings follow the register";
  EXPECT_EQ(rig.server_lines_with("\"type\":\"register\""), 1u) << "one loop registered";

  runtime::block_on(rig.rt, presence_stop(rig.app));
  EXPECT_FALSE(auth_snapshot(*rig.app).advertising);
  ASSERT_TRUE(rig.server.wait_for_line("1 close"));
  // The rig's back-off unit is 25 ms, so a loop that went on after the stop would open its second
  // connection well within these 300 ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.server_lines_with(" open "), 1u) << "no reconnect after a stop";
  // A requested stop is not logged as a lost socket: neither "socket ended" nor "reconnecting" may
  // appear.
  EXPECT_TRUE(rig.lines_starting("[presence]").empty());
  runtime::block_on(rig.rt, presence_stop(rig.app));  // nothing advertises: still fine
  EXPECT_TRUE(runtime::block_on(rig.rt, consent_respond(rig.app, "r", true))) << "nothing to send to";
}

// The log lines count in units, which the rig shortens to 25 ms, so a logged "60s" lasts 1.5 s.
// The first block drops each connection at once to see the whole schedule, the second keeps one
// connection long enough to reset it.
TEST(Presence, TheBackOffDoublesToItsCapAndStartsAgainAfterALongConnection) {
  {
    PresenceRig rig(rendezvous_fixture::scripted(R"([[{"drop":true}]])"));
    ASSERT_TRUE(rig.go());
    // The eighth line is logged after the first seven waits: 1+2+4+8+16+32+60 = 123 units, about
    // 3.1 s, well inside the default limit of 30 s.
    ASSERT_TRUE(eventually([&] { return rig.lines_starting("[presence] reconnecting in").size() >= 8; }));
    runtime::block_on(rig.rt, presence_stop(rig.app));
    const auto waits = rig.lines_starting("[presence] reconnecting in");
    // Doubling 32 would give 64; the cap makes it 60, and the second 60 shows that the wait stays
    // there.
    const std::vector<std::string> expected = {"1", "2", "4", "8", "16", "32", "60", "60"};
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(waits[i], "[presence] reconnecting in " + expected[i] + "s") << i;
    // Counted after the stop has returned, so a higher number later could only come from a loop
    // that outlived it.
    const std::size_t opened = rig.server_lines_with(" open ");
    std::this_thread::sleep_for(2s);  // longer than the 60-unit wait
    EXPECT_EQ(rig.server_lines_with(" open "), opened) << "a stop during the wait ends the loop";
  }
  {
    // The third connection outlasts 60 units (1.5 s here): the wait after it is 1 again.
    PresenceRig rig(rendezvous_fixture::scripted(
        R"([[{"drop":true}],[{"drop":true}],[{"sleep_ms":3000},{"drop":true}],[{"drop":true}]])"));
    ASSERT_TRUE(rig.go());
    ASSERT_TRUE(eventually([&] { return rig.lines_starting("[presence] reconnecting in").size() >= 4; }));
    const auto waits = rig.lines_starting("[presence] reconnecting in");
    // Without the reset the last two lines would read 4s and 8s.
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
              (std::vector<std::string>{"[presence] reconnecting in 1s", "[presence] reconnecting in 2s",
                                        "[presence] reconnecting in 1s", "[presence] reconnecting in 2s"}));
  }
}

// The two scripted connections hand out different identifiers, dev-1 and dev-2, so the stored
// device_id tells which registration was answered last.
TEST(Presence, ReconnectsAndRegistersAgainAfterTheServerDroppedTheSocket) {
  PresenceRig rig(rendezvous_fixture::scripted(
      R"([[{"expect":"register"},{"send":{"type":"registered","device_id":"dev-1"}},{"sleep_ms":200},{"drop":true}],)"
      R"( [{"expect":"register"},{"send":{"type":"registered","device_id":"dev-2"}}]])"));
  ASSERT_TRUE(rig.go());
  // Only the second connection sends dev-2, so once it is seen, the drop, the wait and the new
  // register have all happened and the log can be checked without further waiting.
  ASSERT_TRUE(eventually([&] { return rig.app->auth.lock()->device_id == std::optional<std::string>("dev-2"); }));
  EXPECT_TRUE(rig.has_line("[presence] socket ended"));
  EXPECT_TRUE(rig.has_line("[presence] reconnecting in 1s"));
  EXPECT_EQ(rig.server_lines_with(R"(text {"type":"register","session":"tok-a","device":"alice's PC"})"), 2u);
  EXPECT_TRUE(auth_snapshot(*rig.app).advertising) << "still advertising across the reconnect";

  // Signed out meanwhile: the next reconnect finds no session and the loop ends quietly.
  rig.app->auth.lock()->session.reset();
  // Stopping the server breaks the live socket and sends the loop into its reconnect path. The
  // session has to be gone before this, because that is where the loop looks for it. An emptied
  // presence_tx is the sign that the loop has ended.
  rig.server.stop();
  ASSERT_TRUE(eventually([&] { return !rig.app->presence_tx.lock()->has_value(); }));
  EXPECT_EQ(rig.lines_starting("[presence] channel error").size(), 0u);
}

// A viewer of the same account connecting to this machine through the server, with a code.
std::optional<rc_net::DeviceConnection> connect_viewer(PresenceRig& rig) {
  rc_net::DeviceConnectTimings timings;
  timings.accept_wait = 60s;
  auto connected = runtime::block_on(
      rig.rt, rc_net::connect_device(rig.server.url(), "tok-a", "Laptop", "dev-pc", "123456", std::nullopt, timings));
  // EXPECT records a failure but does not leave the function, hence the separate check below. The
  // error is read only when there is one.
  EXPECT_TRUE(connected) << (connected ? "" : connected.error());
  if (!connected) return std::nullopt;
  // The connection is moved out of the result, so the caller owns the viewer's session and its
  // keep-alive stop and decides when each of them goes.
  return std::move(*connected);
}

// Each case runs the same connect and then lets the viewer's socket go. With RC_PEERGONE_VERIFY at
// "0" the host ends the session on the report alone; with it unset the host first looks at the
// transport for the rig's verify_wait of 1 s; after a stop of its own the host has no session left
// for the report to end.
TEST(Presence, AConnectIsAcceptedByItselfAndEachGoneReportIsHandledAsTheHostSees) {
  enum class Before { nothing, host_stopped };
  struct Case {
    const char* name;
    std::optional<std::string> verify;
    Before before;
  } cases[] = {
      {"ended at once", "0", Before::nothing},
      {"verified against the transport", std::nullopt, Before::nothing},
      {"stale after a stop", "0", Before::host_stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceRig rig(with_devices());
    // The rig's constructor unsets the variable, so a case that wants it sets it afterwards.
    if (c.verify) rig.env.set("RC_PEERGONE_VERIFY", *c.verify);
    ASSERT_TRUE(rig.go());
    ASSERT_TRUE(rig.server.wait_for_line("registered dev-pc"));

    auto viewer = connect_viewer(rig);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(eventually([&] { return rig.events().size() >= 2; }));
    EXPECT_EQ(rig.events()[0], R"(incoming-connect-auto {"from":"Laptop"})");
    EXPECT_EQ(rig.events()[1], R"(being-controlled {"from":"a device"})");
    EXPECT_TRUE(rig.server.wait_for_line(R"(text {"type":"consent","request_id":"req-1","allow":true})"));
    EXPECT_EQ(viewer->ticket, std::optional<std::string>("tk-1"));
    // Holding the session here lets is_closed() be asked after the app has let go of it.
    std::shared_ptr<rc_net::Session> hosted = current_session(*rig.app);
    ASSERT_TRUE(hosted);
    // Media must really flow before the socket goes, or the verifying case would have no live
    // transport to find.
    EXPECT_TRUE(eventually([&] { return viewer->session->rx_stats_snapshot().pkts > 0; }, 60s))
        << "the viewer receives the host's video";

    if (c.before == Before::host_stopped) runtime::block_on(rig.rt, net_stop(rig.app));
    // Only the signalling socket closes here. The viewer's peer connection stays up, which is why
    // the verifying case keeps its session.
    viewer->keepalive_stop.send(std::monostate{});  // the viewer lets its socket go: "peer-gone"
    ASSERT_TRUE(rig.server.wait_for_line("peer-gone req-1"));

    if (c.before == Before::host_stopped) {
      ASSERT_TRUE(eventually([&] { return rig.has_line("[host] stale peer-gone ignored (a newer session is live)"); }));
      // The two events are those of the connect; a "control-ended" would be a third.
      EXPECT_EQ(rig.events().size(), 2u) << "nothing told to the page";
    } else if (c.verify) {
      ASSERT_TRUE(eventually([&] { return rig.events().size() == 3; }));
      EXPECT_EQ(rig.events()[2], "control-ended null");
      EXPECT_TRUE(rig.has_line("[host] session ended (peer gone)"));
      EXPECT_FALSE(current_session(*rig.app));
      EXPECT_TRUE(hosted->is_closed());
    } else {
      ASSERT_TRUE(eventually([&] { return rig.has_line("[host] peer-gone ignored - media still connected after 1s"); }));
      EXPECT_TRUE(rig.has_line("[host] peer-gone - verifying against the transport"));
      EXPECT_EQ(current_session(*rig.app), hosted) << "the media still flow: the session goes on";
      EXPECT_EQ(rig.events().size(), 2u);
      (void)runtime::block_on(rig.rt, viewer->session->close_session());  // now the viewer really goes
      // This end is noticed from the transport and not from a server report, so it gets a longer
      // limit than the other waits.
      ASSERT_TRUE(eventually([&] { return rig.events().size() == 3; }, 90s));
      EXPECT_EQ(rig.events()[2], "control-ended null");
      EXPECT_TRUE(rig.has_line("[host] session ended (transport gone) - capture stopped"));
      EXPECT_FALSE(current_session(*rig.app));
    }
    (void)runtime::block_on(rig.rt, viewer->session->close_session());
  }
}

}  // namespace
}  // namespace kelvora
