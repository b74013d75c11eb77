// The waits of the code flows, and the flows up to the peer transport, against the rendezvous
// test server in script mode: what each wait keeps, drops and fails on.
#include <gtest/gtest.h>

#include <rendezvous_fixture/rendezvous_process.h>

#include "rc-net/signal/code_flows.h"
#include "signal/test_support.h"

namespace rc_net {
namespace {

using boost::asio::awaitable;
using rc_net::testing::run;
using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using rendezvous_fixture::scripted;
using namespace std::chrono_literals;

// Renders what a wait returned as one line of text, so that tables of cases can compare configs,
// offers and errors as plain strings. Each table case starts its own scripted server; for the
// single waits, after_hello opens a socket, sends the hello that the script expects and hands the
// socket to the wait. The flow tests call host_by_code and view_by_code whole, and the scripted
// ones also read the server's log to see what was sent and how the socket ended. Failures become
// text as well, so a mismatch shows the stage that was reached.
std::string describe(const std::vector<rtc::IceServer>& servers) {
  std::string out;
  for (const auto& s : servers) {
    out += "[";
    for (const auto& u : s.urls) out += u + " ";
    out += "user=" + s.username + " cred=" + s.credential + "]";
  }
  return out;
}

template <class T, class F>
std::string describe(const runtime::Result<T>& r, F&& ok) {
  // The prefix keeps a failure apart from a successful empty list, which renders as nothing.
  return r ? ok(*r) : "error: " + r.error();
}

// Opens a socket to the scripted server, says hello as `role` and runs `wait` on it.
template <class F>
std::string after_hello(RendezvousProcess& server, std::string role, F wait) {
  // The lambda captures by reference, which holds because run blocks until the coroutine is done
  // or its time is up, while the captured arguments are still alive.
  auto seen = run([&]() -> awaitable<std::string> {
    auto s = co_await open_signal_socket(server.url());
    if (!s) co_return "open: " + s.error();
    const Msg hello = msg::Hello{role, "W1"};
    auto sent = co_await send_msg(*s, hello);
    if (!sent) co_return "hello: " + sent.error();
    // The wait borrows the socket from this coroutine's frame, so it is awaited here; returning
    // the awaitable itself would leave it with a destroyed socket.
    co_return co_await wait(*s);
  }());
  return seen.value_or("did not finish");
}

const std::string kTurn = R"({"urls":["turn:127.0.0.1:3478","turn:[::1]:3478"],"username":"u","credential":"p"})";
// Has no username or credential and one key that is not part of a server entry: the expected
// results show both fields as empty and the extra key ignored.
const std::string kStun = R"({"urls":["stun:127.0.0.1:3478"],"extra":1})";
// The position is part of the expected text: in {"type":"ping"} the closing quote of "ping" is the
// 14th character.
const std::string kUnknownPing =
    "unknown variant `ping`, expected one of `hello`, `config`, `peer-joined`, `offer`, `answer`, `error`, "
    "`register`, `registered`, `connect`, `incoming-connect`, `consent`, `connect-result` at line 1 column 14";

struct WaitCase {
  std::string name;
  std::string steps;  // what the server sends after the hello, as script steps
  std::string outcome;
};

// The steps bring their own separating commas but no leading one, which is added here. With no
// steps the script is [[{"expect":"hello"}]], and the server stays silent after the hello.
std::string script_after_hello(const std::string& steps) {
  return R"([[{"expect":"hello"})" + (steps.empty() ? "" : "," + steps) + "]]";
}

TEST(SignalCodeWait, TheHostsFirstWaitKeepsTheFirstConfigAndDropsOtherKinds) {
  // Known kinds other than config and error are skipped, as are binary frames and pings. An
  // unknown type ends the wait even though a valid config follows it. The code and reason of a
  // close do not reach the error text, and a connection dropped without a close has a text of its
  // own.
  const std::vector<WaitCase> cases = {
      {"config", R"({"send":{"type":"config","ice_servers":[)" + kTurn + "," + kStun + "]}}",
       "[turn:127.0.0.1:3478 turn:[::1]:3478 user=u cred=p][stun:127.0.0.1:3478 user= cred=]"},
      {"empty list", R"({"send":{"type":"config","ice_servers":[]}})", ""},
      {"other kinds first",
       R"({"send":{"type":"peer-joined"}},{"send":{"type":"offer","sdp":"o"}},{"send":{"type":"answer","sdp":"a"}},)"
       R"({"send":{"type":"registered","device_id":"d"}},{"send_binary":"x"},{"ping":"p"},)"
       R"({"send":{"type":"config","ice_servers":[)" + kStun + "]}}",
       "[stun:127.0.0.1:3478 user= cred=]"},
      {"error", R"({"send":{"type":"peer-joined"}},{"send":{"type":"error","reason":"code already in use"}})",
       "error: signaling error: code already in use"},
      {"unknown type", R"({"send_text":"{\"type\":\"ping\"}"},{"send":{"type":"config","ice_servers":[]}})",
       "error: " + kUnknownPing},
      {"close", R"({"close":{"code":4000,"reason":"bye"}})", "error: signaling connection closed by server"},
      {"drop", R"({"drop":true})", "error: signaling stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the script from its first step again.
    RendezvousProcess server(scripted(script_after_hello(c.steps)));
    std::string got = after_hello(server, "host", [](SignalSocket& s) -> awaitable<std::string> {
      auto r = co_await wait_config(s);
      co_return describe(r, [](const auto& v) { return describe(v); });
    });
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(SignalCodeWait, TheViewerWaitHoldsConfigAndOfferInEitherOrder) {
  const std::string turn_config = R"({"send":{"type":"config","ice_servers":[)" + kTurn + "]}}";
  const std::string stun_config = R"({"send":{"type":"config","ice_servers":[)" + kStun + "]}}";
  const std::string turn = "[turn:127.0.0.1:3478 turn:[::1]:3478 user=u cred=p]";
  const std::string stun = "[stun:127.0.0.1:3478 user= cred=]";
  // The latest message of each kind is held until both kinds are there. Configs turn and stun
  // followed by offer A give stun with A; turn, A and then stun give turn with A, because the pair
  // was complete before stun came. Errors, unknown types and closes end the wait even when half of
  // the pair is held.
  const std::vector<WaitCase> cases = {
      {"config then offer", turn_config + R"(,{"send":{"type":"offer","sdp":"A"}})", turn + " A"},
      {"offer then config", R"({"send":{"type":"offer","sdp":"A"}},)" + turn_config, turn + " A"},
      {"second config replaces the first", turn_config + "," + stun_config + R"(,{"send":{"type":"offer","sdp":"A"}})",
       stun + " A"},
      {"second offer replaces the first",
       R"({"send":{"type":"offer","sdp":"A"}},{"send":{"type":"offer","sdp":"B"}},)" + turn_config, turn + " B"},
      // Whatever follows the second of the pair is never read.
      {"nothing read after the pair",
       turn_config + R"(,{"send":{"type":"offer","sdp":"A"}},)" + stun_config + R"(,{"send_text":"{\"type\":\"ping\"}"})",
       turn + " A"},
      {"other kinds dropped",
       R"({"send":{"type":"peer-joined"}},{"send":{"type":"answer","sdp":"x"}},)" + turn_config +
           R"(,{"send":{"type":"connect-result","ok":false,"reason":"r","ticket":null}},{"send":{"type":"offer","sdp":"A"}})",
       turn + " A"},
      {"error after the config", turn_config + R"(,{"send":{"type":"error","reason":"host went away"}})",
       "error: signaling error: host went away"},
      {"unknown type after the offer", R"({"send":{"type":"offer","sdp":"A"}},{"send_text":"{\"type\":\"ping\"}"})",
       "error: " + kUnknownPing},
      {"close after the config", turn_config + R"(,{"close":null})", "error: signaling connection closed by server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendezvousProcess server(scripted(script_after_hello(c.steps)));
    std::string got = after_hello(server, "viewer", [](SignalSocket& s) -> awaitable<std::string> {
      auto r = co_await wait_config_and_offer(s);
      co_return describe(r, [](const ConfigAndOffer& v) { return describe(v.ice_servers) + " " + v.offer_sdp; });
    });
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// The flows fail before they reach the peer transport: the first wait's time limit, the
// server's refusal, its errors, and an address where nobody listens. On every failure the
// socket goes without a close message.
TEST(SignalCodeFlow, FailuresBeforeThePeerTransportEndTheFlowAndDropTheSocket) {
  struct Case {
    std::string name;
    std::string role;
    std::string steps;
    std::string error;
  };
  // One limit covers the viewer's whole pair, so a missing config is reported with the same text
  // as a missing offer. The "v=0" offer is never parsed here, since the wait runs out first.
  const std::vector<Case> cases = {
      {"host, silent server", "host", "", "timed out waiting for signaling config"},
      {"viewer, config but no offer", "viewer", R"({"send":{"type":"config","ice_servers":[]}})",
       "timed out waiting for the host's offer"},
      {"viewer, offer but no config", "viewer", R"({"send":{"type":"offer","sdp":"v=0"}})",
       "timed out waiting for the host's offer"},
      {"host, error", "host", R"({"send":{"type":"error","reason":"code already in use"}})",
       "signaling error: code already in use"},
      {"viewer, error", "viewer", R"({"send":{"type":"error","reason":"no such code"}})",
       "signaling error: no such code"},
      {"host, unknown type", "host", R"({"send_text":"{\"type\":\"ping\"}"})", kUnknownPing},
      {"viewer, server closes", "viewer", R"({"send":{"type":"config","ice_servers":[]}},{"close":null})",
       "signaling connection closed by server"},
      {"host, connection dropped", "host", R"({"drop":true})", "signaling stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RendezvousProcess server(scripted(script_after_hello(c.steps)));
    // The space and the newline would be lost if a flow trimmed the code. In the logged hello the
    // newline is a JSON escape, so the message stays on one line.
    const std::string code = " AB12CD\n";
    auto seen = run([&]() -> awaitable<std::string> {
      if (c.role == "host") {
        // Three of the cases have to sit out this limit, which is why it is short; the others end
        // as soon as the server's step arrives.
        auto met = co_await host_by_code(server.url(), code, 300ms);
        co_return met ? "met" : met.error();
      }
      auto met = co_await view_by_code(server.url(), code, 300ms);
      co_return met ? "met" : met.error();
    }());
    // The flows return the bare error, so the texts here lack the "error: " that describe adds in
    // the wait tests.
    EXPECT_EQ(seen.value_or("did not finish"), c.error) << c.name;
    // The code goes out exactly as given.
    EXPECT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":")" + c.role + R"(","code":" AB12CD\n"})"))
        << c.name;
    // Waiting for the end of the connection first makes the next check final: no close message can
    // arrive after it, so looking once without waiting is enough.
    EXPECT_TRUE(server.wait_for_line("1 gone")) << c.name;
    EXPECT_FALSE(server.wait_for_line("1 close", 0ms)) << c.name << ": no close message after a failure";
  }
}

TEST(SignalCodeFlow, ASecondHostUnderATakenCodeIsRefusedByTheServer) {
  // Runs without a script, so the refusal comes from the server's own handling of codes.
  RendezvousProcess server;
  auto seen = run([&]() -> awaitable<std::string> {
    auto first = co_await open_signal_socket(server.url());
    if (!first) co_return "open: " + first.error();
    const Msg hello = msg::Hello{"host", "TAKEN1"};
    co_await send_msg(*first, hello);
    co_await next_message(*first);  // its config: the room is the first host's now
    // The first socket stays open in this frame while the second host tries, which keeps the code
    // taken. If it went out of scope earlier, the server could free the code.
    auto met = co_await host_by_code(server.url(), "TAKEN1", 10s);
    co_return met ? "met" : met.error();
  }());
  EXPECT_EQ(seen.value_or("did not finish"), "signaling error: code already in use");
}

TEST(SignalCodeFlow, OpeningErrorsEndTheFlowUnchanged) {
  auto seen = run([&]() -> awaitable<std::string> {
    auto host = co_await host_by_code("ws://127.0.0.1:1/ws", "C", 1s);
    // This URL has an empty host, so it fails as a URL before any connection is tried, while the
    // one above parses and is refused by the machine.
    auto viewer = co_await view_by_code("ws:///ws", "C", 1s);
    // Both results go into one string, host first. The flows add no prefix of their own to what
    // opening the socket reported.
    co_return (host ? "met" : host.error()) + " | " + (viewer ? "met" : viewer.error());
  }());
  EXPECT_EQ(seen.value_or("did not finish"), "IO error: Connection refused | URL error: No host name in the URL");
}

}  // namespace
}  // namespace rc_net
