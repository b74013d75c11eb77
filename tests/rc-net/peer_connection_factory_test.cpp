// The relay-only switch, the conversion of signalling ICE servers, and the factory reading its
// settings anew for every connection it builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "rc-net/peer_connection_factory.h"
#include "session_test_support.h"

namespace rc_net {
namespace {

using testing::run;

// The tests compare these lines whole, so a change of wording has to be made here too. They carry
// no line break; the factory test adds the one that is printed.
constexpr const char* relay_line = "[rc-net] RC_FORCE_RELAY=1 \xE2\x80\x94 relay (TURN) candidates only";
constexpr const char* no_turn_line =
    "[rc-net] RC_FORCE_RELAY set but no turn: server in ICE config \xE2\x80\x94 connection cannot succeed";

rtc::IceServer server(std::vector<std::string> urls) { return rtc::IceServer{std::move(urls), "", ""}; }

TEST(RelaySwitch, OnlyExactlyOneOrTrueForcesRelay) {
  // A TURN server is present in every case, so the outcome depends on the switch's value alone.
  const std::vector<rtc::IceServer> turn{server({"turn:127.0.0.1:3478"})};
  struct Case {
    std::optional<std::string> value;
    bool relay;
  };
  // The match is exact, with no trimming and no folding of case. Unset and empty are separate
  // inputs, and both leave relay off.
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},       {"true", true},  {"", false},    {"0", false},
      {"True", false},       {"TRUE", false},   {"yes", false},  {" 1", false},  {"1 ", false},
      {"true ", false},      {"\xFF\xFE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
    // The view points into the case's own string, which outlives the call.
    const auto raw = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    const RelayDecision d = relay_decision(raw, turn);
    EXPECT_EQ(d.policy, c.relay ? rtc::IceTransportPolicy::relay : rtc::IceTransportPolicy::all);
    // A line is given exactly when relay is forced, so a value that is ignored is ignored
    // silently.
    EXPECT_EQ(d.line.has_value(), c.relay);
  }
}

TEST(RelaySwitch, LooksForATurnUrlAndStillForcesRelayWithoutOne) {
  struct Case {
    const char* name;
    std::vector<rtc::IceServer> servers;
    const char* line;
  };
  // One match in any URL of any server is enough. The test is a case-sensitive prefix "turn", so
  // it covers "turns:" and even a bare "turn", while "tur" is too short and "TURN:" does not
  // match.
  const Case cases[] = {
      {"stun then turns in one server", {server({"stun:127.0.0.1:3478", "turns:127.0.0.1:5349"})}, relay_line},
      {"two turn servers", {server({"turn:127.0.0.1:3478"}), server({"turn:127.0.0.1:3479"})}, relay_line},
      {"turn in the second server", {server({"stun:127.0.0.1"}), server({"turn:127.0.0.1"})}, relay_line},
      {"a bare turn prefix", {server({"turn"})}, relay_line},
      {"stun only", {server({"stun:127.0.0.1:3478"})}, no_turn_line},
      {"upper-case scheme", {server({"TURN:127.0.0.1:3478"})}, no_turn_line},
      {"too short", {server({"tur"})}, no_turn_line},
      {"no servers", {}, no_turn_line},
      {"a server without urls", {server({})}, no_turn_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayDecision d = relay_decision("1", c.servers);
    // The policy stays relay even without a TURN server: the decision warns that the connection
    // cannot succeed and does not fall back to direct candidates.
    EXPECT_EQ(d.policy, rtc::IceTransportPolicy::relay);
    ASSERT_TRUE(d.line);
    EXPECT_EQ(*d.line, c.line);
  }
}

TEST(ToRtcIceServer, CopiesUrlsInOrderAndEmptiesWhatIsAbsent) {
  // The URLs are deliberately not in alphabetical order, so sorting them would fail the check.
  // Missing credentials become empty strings, as the rtc type has no absent state for them here.
  const rtc::IceServer bare = to_rtc_ice_server(IceServer{{"stun:b", "stun:a", "turn:c"}, std::nullopt, std::nullopt});
  EXPECT_EQ(bare.urls, (std::vector<std::string>{"stun:b", "stun:a", "turn:c"}));
  EXPECT_EQ(bare.username, "");
  EXPECT_EQ(bare.credential, "");

  const rtc::IceServer full = to_rtc_ice_server(IceServer{{"turn:127.0.0.1:3478"}, "u", "p"});
  EXPECT_EQ(full.urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(full.username, "u");
  EXPECT_EQ(full.credential, "p");
}

TEST(PeerConnectionFactory, ReadsTheRelaySwitchAnewForEveryConnection) {
  runtime::Runtime rt(2);
  const std::vector<rtc::IceServer> none;
  // Sets the environment before the build, since the switch is read during it, and returns what
  // the build printed. A null value removes the variable, which is not the same as setting it to
  // "". The variable belongs to the whole process, so it is removed again at the end, before other
  // tests build connections.
  auto build = [&](const char* value) {
    if (value) ::setenv("RC_FORCE_RELAY", value, 1);
    else ::unsetenv("RC_FORCE_RELAY");
    ::testing::internal::CaptureStderr();
    auto built = run(rt, build_peer_connection(none));
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(built.ok());
    if (built.ok()) {
      EXPECT_TRUE(built->peer_connection);
      EXPECT_TRUE(built->twcc_feedback);
      // EXPECT_TRUE carries on after a failure, so this guard keeps a missing queue from being
      // dereferenced.
      if (built->twcc_feedback) {
        EXPECT_EQ(twcc_total(*built->twcc_feedback), 0u);
        EXPECT_TRUE(drain_twcc(*built->twcc_feedback).empty());
      }
      // Closing needs the runtime, so it is done while rt is still alive.
      run(rt, built->peer_connection->close());
    }
    return printed;
  };
  EXPECT_EQ(build(nullptr), "");
  // The server list is empty, so forcing relay gives the warning and not the plain relay line; the
  // build itself still succeeds.
  EXPECT_EQ(build("1"), std::string(no_turn_line) + "\n");
  EXPECT_EQ(build("1"), std::string(no_turn_line) + "\n");  // printed again for every build
  EXPECT_EQ(build("yes"), "");
  ::unsetenv("RC_FORCE_RELAY");
}

TEST(PeerConnectionFactory, EachConnectionHasItsOwnFeedbackQueue) {
  runtime::Runtime rt(2);
  auto a = run(rt, build_peer_connection({}));
  auto b = run(rt, build_peer_connection({}));
  // Asserts and not expects, because the lines below dereference both results.
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Compares the pointers themselves: with one shared queue, draining it for one connection would
  // take the other's feedback as well.
  EXPECT_NE(a->twcc_feedback, b->twcc_feedback);
  EXPECT_NE(a->peer_connection, b->peer_connection);
  run(rt, a->peer_connection->close());
  run(rt, b->peer_connection->close());
}

}  // namespace
}  // namespace rc_net
