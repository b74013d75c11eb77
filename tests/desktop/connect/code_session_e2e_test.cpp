// End to end in one process: a host and a viewer, each with its own shared state, meet through
// the rendezvous test server by a six-character code, install their sessions, talk on the data
// channel, and a stop on either side ends the session for both: afterwards neither side holds a
// UDP socket of its session, and nothing answers a connectivity check sent to their old ports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <rc-net/peer_event.h>
#include <rc-net/session.h>
#include <rc-net/signal/code_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/connect/active_session.h"
#include "desktop/connect/rendezvous_cancel.h"
#include "udp_probe.h"

namespace kelvora {
namespace {

using rendezvous_fixture::RendezvousProcess;
using namespace std::chrono_literals;
using namespace udp_probe;

using Met = runtime::Result<rc_net::MetSession>;

// A rendezvous as the connection commands run it, then the session installed.
runtime::Task<Met> meet_and_install(std::shared_ptr<App> app, runtime::Task<Met> flow) {
  auto cancel = install_rendezvous_cancel(*app);
  auto met = co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (met) co_await replace_active_session(app, met->session);
  co_return met;
}

// The UDP sockets of one side's session in this process (both sides live here), and its agent's
// credentials; the offerer's agent controls.
struct SessionSockets {
  std::vector<UdpSocket> sockets;
  IceCredentials agent;
  SessionSockets(const rc_net::Session& session, bool offerer) {
    const std::string sdp = session.peer_connection()->local_description()->sdp();
    sockets = on_ports(udp_sockets_of(getpid()), candidate_ports(sdp));
    agent = ice_credentials(sdp, offerer);
  }
  // What is left of them once the agent's teardown has had `limit`: those still open, then those
  // that answer a check ("none" for each).
  std::string left(std::chrono::milliseconds limit = 0ms) const {
    return describe(left_open(getpid(), sockets, limit)) + " / " + describe(answering(sockets, agent));
  }
};

TEST(CodeSessionEndToEnd, PeersMeetByCodeHoldASessionAndAStopOnEitherSideEndsIt) {
  for (bool stop_on_viewer : {true, false}) {
    SCOPED_TRACE(stop_on_viewer ? "viewer stops" : "host stops");
    runtime::Runtime rt(4);
    RendezvousProcess server;
    auto host_app = std::make_shared<App>();
    auto viewer_app = std::make_shared<App>();
    const std::string code = "K7Q2XM";

    auto host = runtime::spawn_with_handle(rt.executor(), meet_and_install(host_app, rc_net::host_by_code(server.url(), code)));
    ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"K7Q2XM"})"));
    auto viewer =
        runtime::spawn_with_handle(rt.executor(), meet_and_install(viewer_app, rc_net::view_by_code(server.url(), code)));
    auto host_met = runtime::block_on(rt, runtime::timeout(120s, host.join()));
    auto viewer_met = runtime::block_on(rt, runtime::timeout(120s, viewer.join()));
    ASSERT_TRUE(host_met && *host_met && (**host_met).ok());
    ASSERT_TRUE(viewer_met && *viewer_met && (**viewer_met).ok());
    rc_net::MetSession host_side = std::move(***host_met);
    rc_net::MetSession viewer_side = std::move(***viewer_met);
    EXPECT_EQ(current_session(*host_app), host_side.session);
    EXPECT_EQ(current_session(*viewer_app), viewer_side.session);
    EXPECT_FALSE(host_app->rendezvous_cancel.lock()->has_value());

    // The data channel carries the viewer's control messages to the host.
    ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, viewer_side.session->wait_channel_open())));
    ASSERT_TRUE(viewer_side.session->channel_open());
    const rc_net::InputMsg key = rc_net::input::Key{65, true};
    auto sent = runtime::block_on(rt, viewer_side.session->send_input(key));
    ASSERT_TRUE(sent.ok()) << sent.error();
    auto event = runtime::block_on(rt, runtime::timeout(60s, host_side.events.recv()));
    ASSERT_TRUE(event && *event);
    ASSERT_TRUE(std::holds_alternative<rc_net::peer_event::Input>(**event));
    EXPECT_EQ(std::get<rc_net::peer_event::Input>(**event).msg, key);
    const SessionSockets host_sockets(*host_side.session, true), viewer_sockets(*viewer_side.session, false);
    ASSERT_FALSE(host_sockets.sockets.empty());
    ASSERT_FALSE(viewer_sockets.sockets.empty());
    EXPECT_EQ(host_sockets.left(), describe(host_sockets.sockets) + " / " + describe(host_sockets.sockets))
        << "a live session's agent answers its peer's checks";

    // A stop on one side closes that session at once and ends the other side's with its transport.
    // The stop returns once its session's agent is gone; the other side's goes with its transport.
    auto [stopper, stopped, other] = stop_on_viewer ? std::tie(viewer_app, viewer_side, host_side)
                                                     : std::tie(host_app, host_side, viewer_side);
    const SessionSockets& stopped_sockets = stop_on_viewer ? viewer_sockets : host_sockets;
    const SessionSockets& other_sockets = stop_on_viewer ? host_sockets : viewer_sockets;
    runtime::block_on(rt, net_stop(stopper));
    EXPECT_TRUE(stopped.session->is_closed());
    EXPECT_EQ(current_session(*stopper), nullptr);
    EXPECT_EQ(stopped_sockets.left(), "none / none") << "the stopped session's agent outlived the stop";
    EXPECT_TRUE(runtime::block_on(rt, runtime::timeout(90s, other.session->wait_closed())))
        << "the other side's session did not end";
    EXPECT_EQ(other_sockets.left(10s), "none / none") << "the peer's close left its agent running";
    runtime::block_on(rt, net_stop(host_app));
    runtime::block_on(rt, net_stop(viewer_app));
  }
}

}  // namespace
}  // namespace kelvora
