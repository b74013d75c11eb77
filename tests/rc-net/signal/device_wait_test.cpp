// The viewer's request of a device connect against the rendezvous test server in script mode:
// what the "connect" carries, what the wait for the host's acceptance keeps, drops, leaves unread
// and fails on.
#include <gtest/gtest.h>

#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/select.h>

#include "rc-net/signal/device_flows.h"
#include "signal/test_support.h"

namespace rc_net {
namespace {

using boost::asio::awaitable;
using rc_net::testing::run;
using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using rendezvous_fixture::scripted;
using namespace std::chrono_literals;

// Runs `request_device_connect` against a scripted server process and checks the result as one
// line of text. `request` drives the coroutine to its end and flattens the held servers, offer and
// ticket, or the error, into a string, with `describe` rendering the server list. A case is
// therefore just a list of script steps and an expected string. What the server saw, such as the
// connect text or a socket that went away, is read from its reported lines, so the server object
// has to outlive the request.
std::string describe(const std::vector<IceServer>& servers) {
  std::string out = "[";
  for (const auto& s : servers) {
    for (const auto& u : s.urls) out += u + " ";
    out += "user=" + s.username.value_or("-") + ";";
  }
  return out + "]";
}

// Requests a connect from the scripted server and describes the outcome: the error, or the
// held servers, offer and ticket, and, when `read_next`, the next message left on the socket.
std::string request(RendezvousProcess& server, std::optional<std::string> ticket, bool read_next,
                    std::chrono::milliseconds accept_wait = 30s) {
  // The lambda's captures live in the closure, not in the coroutine frame. The closure is a
  // temporary that lasts until `run` returns, which keeps the references valid across each
  // suspension.
  auto seen = run([&]() -> awaitable<std::string> {
    // The literal arguments come back in the connect text that
    // TheConnectCarriesTheTicketOnlyWhenOneIsHeld expects, so both places change together.
    auto r = co_await request_device_connect(server.url(), "sess-1", "Laptop", "dev-1", "123456", ticket,
                                             accept_wait);
    // The prefix keeps a refusal with an empty reason visible: it gives "error: " rather than an
    // empty string.
    if (!r) co_return "error: " + r.error();
    std::string out = describe(r->ice_servers) + " offer=" + r->offer + " ticket=" + r->ticket.value_or("none");
    // Reads on from the socket that the result hands over, which shows what the wait left unread.
    // Cases whose script ends with the pair leave this off, as they have no further message to
    // read.
    if (read_next) {
      auto next = co_await next_message(r->ws);
      out += " next=" + (next ? std::string(msg_type(*next)) : "error: " + next.error());
    }
    co_return out;
  }());
  // An empty result from `run` becomes a text that matches no expected outcome, so a hang shows up
  // as an ordinary mismatch.
  return seen.value_or("did not finish");
}

// The two configs differ in URL and in whether a username is present, so the outcome tells which
// one was held.
const std::string kConfigA = R"({"send":{"type":"config","ice_servers":[{"urls":["stun:127.0.0.1:1"],"username":"a"}]}})";
const std::string kConfigB = R"({"send":{"type":"config","ice_servers":[{"urls":["turn:127.0.0.1:2"]}]}})";
const std::string kConfigEmpty = R"({"send":{"type":"config","ice_servers":[]}})";
const std::string kOfferX = R"({"send":{"type":"offer","sdp":"X"}})";
const std::string kOfferY = R"({"send":{"type":"offer","sdp":"Y"}})";
const std::string kTicketT = R"({"send":{"type":"connect-result","ok":true,"reason":"","ticket":"T1"}})";
// An accepting result with a null ticket and a filled reason; the expected outcome shows
// "ticket=none" and no trace of the reason.
const std::string kTicketNull = R"({"send":{"type":"connect-result","ok":true,"reason":"ignored","ticket":null}})";

TEST(SignalDeviceWait, TheAcceptanceIsTheConfigAndOfferPairWithTheTicketOfAConnectResultBeforeIt) {
  struct Case {
    std::string name;
    std::string steps;
    bool read_next;
    std::string outcome;
  };
  // Follows the format of `describe`: a space after each URL, "-" for an absent username and ";"
  // after each server.
  const std::string a = "[stun:127.0.0.1:1 user=a;]";
  const std::string b = "[turn:127.0.0.1:2 user=-;]";
  const std::vector<Case> cases = {
      {"connect-result first", kTicketT + "," + kConfigA + "," + kOfferX, false, a + " offer=X ticket=T1"},
      {"connect-result between", kConfigA + "," + kTicketT + "," + kOfferX, false, a + " offer=X ticket=T1"},
      // Last: the wait has returned at the pair; the connect-result is still on the socket.
      {"connect-result last", kConfigA + "," + kOfferX + "," + kTicketT, true,
       a + " offer=X ticket=none next=connect-result"},
      {"null ticket clears an earlier one", kTicketT + "," + kTicketNull + "," + kConfigA + "," + kOfferX, false,
       a + " offer=X ticket=none"},
      {"second config wins", kConfigA + "," + kConfigB + "," + kOfferX, false, b + " offer=X ticket=none"},
      {"first offer ends the wait", kConfigA + "," + kOfferX + "," + kOfferY, true,
       a + " offer=X ticket=none next=offer"},
      {"offer before config", kOfferY + "," + kConfigB, false, b + " offer=Y ticket=none"},
      {"an empty server list counts", kConfigEmpty + "," + kOfferX, false, "[] offer=X ticket=none"},
      {"other kinds change nothing",
       R"({"send":{"type":"peer-joined"}},{"send":{"type":"answer","sdp":"A"}},{"send":{"type":"hello","role":"host","code":"c"}},)"
       R"({"send_binary":"x"},{"ping":"p"},)" + kConfigA + "," + kOfferX,
       false, a + " offer=X ticket=none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps are spliced in as bare comma-separated objects, so `steps` must have no comma at
    // either end. A new server for each case keeps the script and the reported lines of one case
    // out of the next.
    RendezvousProcess server(scripted(R"([[{"expect":"connect"},)" + c.steps + "]]"));
    EXPECT_EQ(request(server, std::nullopt, c.read_next), c.outcome) << c.name;
  }
}

TEST(SignalDeviceWait, RefusalsErrorsAndSilenceEndTheRequestAndDropTheSocket) {
  struct Case {
    std::string name;
    std::string steps;
    // The error text without the "error: " that `request` puts before it.
    std::string error;
  };
  const std::vector<Case> cases = {
      // The refusal's reason is the whole error text, so a "2FA" reason reaches the page as it is.
      {"refused for the code", kConfigA + R"(,{"send":{"type":"connect-result","ok":false,"reason":"wrong 2FA code","ticket":null}})",
       "wrong 2FA code"},
      {"refused with an empty reason", R"({"send":{"type":"connect-result","ok":false,"reason":""}})", ""},
      {"refused after an accepting result",
       kTicketT + R"(,{"send":{"type":"connect-result","ok":false,"reason":"device is offline"}})",
       "device is offline"},
      {"server error", kConfigA + R"(,{"send":{"type":"error","reason":"busy"}})", "signaling error: busy"},
      {"server closes", kOfferX + R"(,{"close":null})", "signaling connection closed by server"},
      {"stream ends", R"({"drop":true})", "signaling stream ended"},
      {"unreadable text", R"({"send_text":"{\"type\":\"connect-result\",\"ok\":\"yes\"}"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"silence", kConfigA, "timed out waiting for the host to accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendezvousProcess server(scripted(R"([[{"expect":"connect"},)" + c.steps + "]]"));
    // The short wait matters for the silence case, which holds a config but gets no offer and so
    // runs the full 1500 ms. The other cases end at their own step.
    EXPECT_EQ(request(server, std::nullopt, false, 1500ms), "error: " + c.error) << c.name;
    // This wait comes first, so that the check for a close line with no waiting time looks at a
    // connection already reported as gone.
    EXPECT_TRUE(server.wait_for_line("1 gone"));
    EXPECT_FALSE(server.wait_for_line("1 close", 0ms)) << "no close message after a failure";
  }
}

// A caller that abandons the request while it waits (the rendezvous cancel) drops the socket at
// once, without a close message.
TEST(SignalDeviceWait, AnAbandonedRequestDropsItsSocket) {
  // A config without an offer leaves the pair incomplete, so the request is still waiting when it
  // is abandoned.
  RendezvousProcess server(scripted(R"([[{"expect":"connect"},)" + kConfigA + "]]"));
  auto seen = run([&]() -> awaitable<std::string> {
    // The outer limit of 300 ms is far below the 60 s acceptance wait, so it is the caller that
    // ends the request and not the request's own timeout.
    auto r = co_await runtime::timeout(300ms, request_device_connect(server.url(), "s", "Laptop", "dev-1", "",
                                                                     std::nullopt, 60s));
    co_return r ? "finished" : "abandoned";
  }());
  EXPECT_EQ(seen.value_or("did not finish"), "abandoned");
  EXPECT_TRUE(server.wait_for_line("1 gone"));
  EXPECT_FALSE(server.wait_for_line("1 close", 0ms));
}

TEST(SignalDeviceWait, TheConnectCarriesTheTicketOnlyWhenOneIsHeld) {
  for (std::optional<std::string> ticket : {std::optional<std::string>(), std::optional<std::string>("T0")}) {
    SCOPED_TRACE(ticket.value_or("no ticket"));
    RendezvousProcess server(scripted(R"([[{"expect":"connect"},)" + kConfigA + "," + kOfferX + "]]"));
    // The outcome has no ticket even when "T0" was sent: the ticket in the result comes from a
    // connect-result, and this script sends none.
    EXPECT_EQ(request(server, ticket, false), "[stun:127.0.0.1:1 user=a;] offer=X ticket=none");
    // Left without its closing brace so that both endings fit. A brace right after `totp` shows
    // that an absent ticket is left out, not written as null.
    const std::string connect =
        R"({"type":"connect","session":"sess-1","device":"Laptop","target":"dev-1","totp":"123456")";
    EXPECT_TRUE(server.wait_for_line("1 text " + connect + (ticket ? R"(,"ticket":"T0"})" : "}")));
  }
}

TEST(SignalDeviceWait, AnAddressWhereNobodyListensFailsWithTheOpeningError) {
  auto seen = run([&]() -> awaitable<std::string> {
    // Relies on port 1 of the loopback address having no listener. The refusal comes back as the
    // error text itself, well before the 5 s acceptance wait could matter.
    auto r = co_await request_device_connect("ws://127.0.0.1:1/ws", "s", "d", "t", "", std::nullopt, 5s);
    co_return r ? "ok" : r.error();
  }());
  EXPECT_EQ(seen.value_or("did not finish"), "IO error: Connection refused");
}

}  // namespace
}  // namespace rc_net
