// The code flows with the real peer transport: host and viewer meet through the rendezvous test
// server and connect; the waits after the transport has made its offer or answer fail as the
// flows say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include "rc-net/session_setup.h"
#include "rc-net/signal/code_flows.h"

namespace rc_net {
namespace {

using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using rendezvous_fixture::scripted;
using namespace std::chrono_literals;

using Met = runtime::Result<MetSession>;

// Both flows under one code; the first starts, says hello, and only then the second starts.
struct Meeting {
  Met host = runtime::error("not run");
  Met viewer = runtime::error("not run");
};

Meeting meet(runtime::Runtime& rt, RendezvousProcess& server, const std::string& code, bool host_first) {
  auto first = runtime::spawn_with_handle(rt.executor(), host_first ? host_by_code(server.url(), code, 60s)
                                                                   : view_by_code(server.url(), code, 60s));
  const std::string role = host_first ? "host" : "viewer";
  EXPECT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":")" + role + R"(","code":")" + code + R"("})"));
  auto second = runtime::spawn_with_handle(rt.executor(), host_first ? view_by_code(server.url(), code, 60s)
                                                                    : host_by_code(server.url(), code, 60s));
  auto a = runtime::block_on(rt, runtime::timeout(120s, first.join()));
  auto b = runtime::block_on(rt, runtime::timeout(120s, second.join()));
  Meeting m;
  if (a && *a) (host_first ? m.host : m.viewer) = std::move(**a);
  if (b && *b) (host_first ? m.viewer : m.host) = std::move(**b);
  return m;
}

bool connected_within(runtime::Runtime& rt, const Session& s, std::chrono::seconds limit) {
  auto opened = runtime::block_on(rt, runtime::timeout(limit, s.wait_channel_open()));
  return opened.has_value() && s.channel_open() && !s.is_closed();
}

TEST(SignalCodeFlow, HostAndViewerMeetByCodeInEitherOrderAndConnect) {
  for (bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "host first" : "viewer first");
    runtime::Runtime rt(4);
    RendezvousProcess server;
    Meeting m = meet(rt, server, host_first ? "H1ST42" : "V1ST42", host_first);
    ASSERT_TRUE(m.host.ok()) << m.host.error();
    ASSERT_TRUE(m.viewer.ok()) << m.viewer.error();
    EXPECT_TRUE(connected_within(rt, *m.host->session, 60s));
    EXPECT_TRUE(connected_within(rt, *m.viewer->session, 60s));
    // Both sockets were closed with a close message once the rendezvous was done.
    EXPECT_TRUE(server.wait_for_line("1 close none"));
    EXPECT_TRUE(server.wait_for_line("2 close none"));
    (void)runtime::block_on(rt, m.host->session->close_session());
    (void)runtime::block_on(rt, m.viewer->session->close_session());
  }
}

// After the host has sent its offer: the second wait's limit, the server's error, and an answer
// that the peer connection refuses. The session made for the offer goes with the flow.
TEST(SignalCodeFlow, TheHostsSecondWaitFailsAfterTheOffer) {
  struct Case {
    std::string name;
    std::string steps;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"silence", "", "timed out waiting for the viewer to connect"},
      {"error", R"(,{"send":{"type":"error","reason":"viewer left"}})", "signaling error: viewer left"},
      {"server closes", R"(,{"send":{"type":"peer-joined"}},{"close":null})", "signaling connection closed by server"},
      {"answer refused", R"(,{"send":{"type":"answer","sdp":"not sdp"}})", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(4);
    RendezvousProcess server(scripted(R"([[{"expect":"hello"},{"send":{"type":"config","ice_servers":[]}},)"
                                      R"({"expect":"offer"})" +
                                      c.steps + "]]"));
    auto met = runtime::block_on(rt, runtime::timeout(120s, host_by_code(server.url(), "S2W", 1s)));
    ASSERT_TRUE(met.has_value());
    ASSERT_FALSE(met->ok());
    if (c.error == "*") EXPECT_FALSE(met->error().empty());
    else EXPECT_EQ(met->error(), c.error);
    EXPECT_TRUE(server.wait_for_line(R"(1 text {"type":"offer","sdp":"v=0)"));
    EXPECT_TRUE(server.wait_for_line("1 gone"));
    EXPECT_FALSE(server.wait_for_line("1 close", 0ms)) << "no close message after a failure";
  }
}

TEST(SignalCodeFlow, AViewerGivenAnOfferThatDoesNotParseFails) {
  runtime::Runtime rt(4);
  RendezvousProcess server(scripted(R"([[{"expect":"hello"},{"send":{"type":"offer","sdp":"not sdp"}},)"
                                    R"({"send":{"type":"config","ice_servers":[]}}]])"));
  auto met = runtime::block_on(rt, runtime::timeout(120s, view_by_code(server.url(), "BADOFF", 5s)));
  ASSERT_TRUE(met.has_value());
  ASSERT_FALSE(met->ok());
  EXPECT_FALSE(met->error().empty());
  EXPECT_TRUE(server.wait_for_line("1 gone"));
  EXPECT_FALSE(server.wait_for_line(R"("type":"answer")", 0ms)) << "no answer to an offer that does not parse";
}

// Once the viewer has sent its answer the rendezvous is done: a server that then drops the
// connection, so that the close cannot complete, does not fail the flow.
TEST(SignalCodeFlow, AFailedCloseAfterTheAnswerDoesNotFailTheViewer) {
  runtime::Runtime rt(4);
  auto offer = runtime::block_on(rt, host_offer({}));
  ASSERT_TRUE(offer.ok()) << offer.error();
  nlohmann::json offer_step = {{"send", {{"type", "offer"}, {"sdp", offer->sdp}}}};
  RendezvousProcess server(scripted(R"([[{"expect":"hello"},{"send":{"type":"config","ice_servers":[]}},)" +
                                    offer_step.dump() + R"(,{"expect":"answer"},{"drop":true}]])"));
  auto met = runtime::block_on(rt, runtime::timeout(120s, view_by_code(server.url(), "DROPS1", 30s)));
  ASSERT_TRUE(met.has_value());
  ASSERT_TRUE(met->ok()) << met->error();
  EXPECT_TRUE(server.wait_for_line("1 dropped"));
  (void)runtime::block_on(rt, (*met)->session->close_session());
  (void)runtime::block_on(rt, offer->session->close_session());
}

}  // namespace
}  // namespace rc_net
