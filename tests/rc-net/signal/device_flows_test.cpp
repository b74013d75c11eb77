// The device-connect flows against the rendezvous test server's device table, with a device that
// is available on a presence socket of its own: refusals, the ticket and the order of the
// acceptance, the whole flow with real peer connections, and "peer-gone" to the host when the
// viewer lets its socket go.
#include <gtest/gtest.h>

#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include "rc-net/signal/device_flows.h"
#include "signal/test_device.h"

namespace rc_net {
namespace {

using rc_net::testing::TestDevice;
using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using namespace std::chrono_literals;

// Alice's desk pairs with her laptop and hands out a ticket; her attic is never online; her shy
// device refuses every connect; Bob's device is another account's.
const std::string kTable = R"({
  "sessions": {"sess-alice": "alice", "sess-bob": "bob"},
  "devices": [
    {"id": "dev-desk", "name": "Desk", "account": "alice", "totp": "246810", "paired": ["Laptop"], "ticket": "tkt-new"},
    {"id": "dev-shy", "name": "Shy", "account": "alice", "totp": "135790"},
    {"id": "dev-attic", "name": "Attic", "account": "alice", "totp": "222222"},
    {"id": "dev-bob", "name": "Bobs", "account": "bob", "totp": "111111"}
  ],
  "tickets": {"tkt-old": "dev-desk"})";

ServerConfig table(const std::string& order = R"(["connect-result","config","offer"])") {
  ServerConfig c;
  c.devices_json = kTable + R"(, "order": )" + order + "}";
  return c;
}

struct Request {
  std::string session = "sess-alice";
  std::string device = "Phone";
  std::string target = "dev-desk";
  std::string totp = "";
  std::optional<std::string> ticket = std::nullopt;
};

std::string outcome(runtime::Runtime& rt, RendezvousProcess& server, const Request& r) {
  auto pending = runtime::block_on(rt, runtime::timeout(60s, request_device_connect(server.url(), r.session, r.device,
                                                                                    r.target, r.totp, r.ticket, 30s)));
  if (!pending) return "did not finish";
  if (!*pending) return "refused: " + pending->error();
  return "offer=" + (*pending)->offer + " ticket=" + (*pending)->ticket.value_or("none");
}

TEST(SignalDeviceFlow, TheServersRefusalsReachTheCallerVerbatimAndAcceptancesCarryTheOffer) {
  runtime::Runtime rt(4);
  RendezvousProcess server(table());
  TestDevice desk(rt, server.url(), {.session = "sess-alice", .name = "Desk"});
  TestDevice shy(rt, server.url(), {.session = "sess-alice", .name = "Shy", .allow = false});
  ASSERT_TRUE(desk.wait_for("registered dev-desk"));
  ASSERT_TRUE(shy.wait_for("registered dev-shy"));

  struct Case {
    std::string name;
    Request request;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // The page asks for a fresh code on any reason that names "2FA".
      {"session expired", {.session = "sess-old", .totp = "246810"}, "refused: session expired - sign in and complete 2FA again"},
      {"no code", {}, "refused: 2FA code required"},
      {"wrong code", {.totp = "000000"}, "refused: wrong 2FA code"},
      {"another account's device", {.target = "dev-bob", .totp = "111111"}, "refused: no such device"},
      {"device offline", {.target = "dev-attic", .totp = "222222"}, "refused: device is offline"},
      {"host declines", {.target = "dev-shy", .totp = "135790"}, "refused: the device declined the connection"},
      {"right code", {.totp = "246810"}, "offer=v=0 test offer ticket=tkt-new"},
      {"paired, no code", {.device = "Laptop"}, "offer=v=0 test offer ticket=tkt-new"},
      {"ticket instead of a code", {.ticket = "tkt-old"}, "offer=v=0 test offer ticket=tkt-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(rt, server, c.request), c.outcome) << c.name;
  }
  // The host was asked once for each connect that passed the table, and told who asks.
  EXPECT_TRUE(shy.wait_for("incoming req-1 Phone"));
  EXPECT_FALSE(shy.wait_for("peer-joined", 0ms)) << "a declined viewer is not joined";
  EXPECT_TRUE(desk.wait_for("incoming req-2 Phone"));
  EXPECT_TRUE(desk.wait_for("incoming req-3 Laptop"));
  EXPECT_TRUE(desk.wait_for("incoming req-4 Phone"));
}

// The ticket counts only when its "connect-result" comes before the second of "config" and "offer".
TEST(SignalDeviceFlow, TheTicketIsKeptWhenTheResultComesBeforeThePairAndIgnoredWhenItComesLast) {
  struct Case {
    std::string order;
    std::string ticket;
  };
  const std::vector<Case> cases = {
      {R"(["connect-result","config","offer"])", "tkt-new"},
      {R"(["config","connect-result","offer"])", "tkt-new"},
      {R"(["offer","connect-result","config"])", "tkt-new"},
      {R"(["config","offer","connect-result"])", "none"},
      {R"(["config","offer"])", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    runtime::Runtime rt(4);
    RendezvousProcess server(table(c.order));
    TestDevice desk(rt, server.url(), {.session = "sess-alice", .name = "Desk"});
    ASSERT_TRUE(desk.wait_for("registered dev-desk"));
    EXPECT_EQ(outcome(rt, server, {.device = "Laptop"}), "offer=v=0 test offer ticket=" + c.ticket) << c.order;
  }
}

bool connected_within(runtime::Runtime& rt, const Session& s, std::chrono::seconds limit) {
  auto opened = runtime::block_on(rt, runtime::timeout(limit, s.wait_channel_open()));
  return opened.has_value() && s.channel_open() && !s.is_closed();
}

// The whole flow on real peer connections: the viewer answers the host's offer, both sides
// connect, the viewer's socket is pinged at the shortened period, and letting it go closes it and
// tells the host "peer-gone"; the peer connection carries on without it.
TEST(SignalDeviceFlow, ConnectDeviceMeetsTheHostAndTheHostHearsPeerGoneWhenTheSocketGoes) {
  runtime::Runtime rt(4);
  RendezvousProcess server(table());
  TestDevice desk(rt, server.url(), {.session = "sess-alice", .name = "Desk", .real_offer = true});
  ASSERT_TRUE(desk.wait_for("registered dev-desk"));

  DeviceConnectTimings timings{.accept_wait = 60s, .keepalive_period = 300ms};
  auto conn = runtime::block_on(rt, runtime::timeout(120s, connect_device(server.url(), "sess-alice", "Laptop",
                                                                         "dev-desk", "", std::nullopt, timings)));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ok()) << conn->error();
  DeviceConnection& c = **conn;
  EXPECT_EQ(c.ticket, std::optional<std::string>("tkt-new"));
  ASSERT_TRUE(desk.wait_for("answer applied"));
  ASSERT_TRUE(desk.session());
  EXPECT_TRUE(connected_within(rt, *c.session, 60s));
  EXPECT_TRUE(connected_within(rt, *desk.session(), 60s));

  // The viewer is the server's second peer; its socket stays open under the keep-alive.
  EXPECT_TRUE(server.wait_for_line("2 ping"));
  EXPECT_FALSE(desk.wait_for("error peer-gone", 0ms));

  { KeepaliveStop dropped = std::move(c.keepalive_stop); }
  EXPECT_TRUE(server.wait_for_line("2 close none"));
  EXPECT_TRUE(desk.wait_for("error peer-gone"));
  EXPECT_FALSE(c.session->is_closed()) << "the socket going does not end the peer connection";
  (void)runtime::block_on(rt, c.session->close_session());
}

// A host that goes while the viewer waits for its consent: the server says so and the flow ends.
TEST(SignalDeviceFlow, AHostThatGoesBeforeConsentingEndsTheViewersWait) {
  runtime::Runtime rt(4);
  RendezvousProcess server(table());
  std::optional<TestDevice> desk;
  desk.emplace(rt, server.url(), TestDevice::Options{.session = "sess-alice", .name = "Desk", .consents = false});
  ASSERT_TRUE(desk->wait_for("registered dev-desk"));
  auto request = runtime::spawn_with_handle(
      rt.executor(), request_device_connect(server.url(), "sess-alice", "Laptop", "dev-desk", "", std::nullopt, 60s));
  ASSERT_TRUE(desk->wait_for("incoming req-1 Laptop"));
  desk.reset();
  auto r = runtime::block_on(rt, runtime::timeout(60s, request.join()));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE((**r).ok());
  EXPECT_EQ((**r).error(), "signaling error: device went offline");
}

// An offer that the viewer's peer connection cannot answer: the flow fails, no answer goes out,
// the socket goes without a close message, and the host hears that its viewer has gone.
TEST(SignalDeviceFlow, AnOfferThatCannotBeAnsweredFailsTheFlow) {
  runtime::Runtime rt(4);
  RendezvousProcess server(table());
  TestDevice desk(rt, server.url(), {.session = "sess-alice", .name = "Desk", .offer = "not sdp"});
  ASSERT_TRUE(desk.wait_for("registered dev-desk"));
  auto conn = runtime::block_on(rt, runtime::timeout(120s, connect_device(server.url(), "sess-alice", "Laptop",
                                                                         "dev-desk", "", std::nullopt)));
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(conn->ok());
  EXPECT_FALSE(conn->error().empty());
  EXPECT_TRUE(desk.wait_for("error peer-gone"));
  EXPECT_FALSE(server.wait_for_line(R"(2 text {"type":"answer")", 0ms));
  EXPECT_FALSE(server.wait_for_line("2 close", 0ms));
}

}  // namespace
}  // namespace rc_net
