// The keep-alive of a device-connect socket after the answer, at a shortened period, against the
// rendezvous test server in script mode: when the pings come, what ends the task, and what it
// leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>

#include "rc-net/signal/device_flows.h"

namespace rc_net {
namespace {

using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ServerConfig accept_then(const std::string& after_answer) {
  ServerConfig c;
  c.script_json = R"([[{"expect":"connect"},{"send":{"type":"config","ice_servers":[]}},)"
                  R"({"send":{"type":"offer","sdp":"X"}},{"expect":"answer"})" +
                  (after_answer.empty() ? "" : "," + after_answer) + "]]";
  return c;
}

std::size_t count(const RendezvousProcess& server, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : server.lines()) n += l == line;
  return n;
}

// When the server had reported `line` `n` times, as seen from here; nothing when not within `limit`.
std::optional<Clock::time_point> seen_times(const RendezvousProcess& server, const std::string& line, std::size_t n,
                                            std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (count(server, line) >= n) return Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Requests and answers a connect; the keep-alive then runs at `period`. `started` is taken just
// before the answer goes out.
runtime::Result<KeepaliveStop> answer(runtime::Runtime& rt, RendezvousProcess& server,
                                      std::chrono::milliseconds period, Clock::time_point& started) {
  auto pending = runtime::block_on(rt, request_device_connect(server.url(), "s", "Laptop", "dev-1", "", std::nullopt, 30s));
  if (!pending) return std::move(pending).take_error();
  started = Clock::now();
  return runtime::block_on(rt, finish_device_connect(std::move(*pending), "ANSWER", period));
}

TEST(SignalKeepalive, PingsComeEveryPeriodFromOnePeriodOnWhateverTheServerSends) {
  runtime::Runtime rt(4);
  // Texts, a binary message and a ping of the server's after the answer are all let through.
  RendezvousProcess server(accept_then(
      R"({"send":{"type":"connect-result","ok":true,"reason":"","ticket":"late"}},{"send_text":"not json"},)"
      R"({"send_binary":"b"},{"ping":"srv"},{"send":{"type":"error","reason":"x"}})"));
  constexpr auto period = 400ms;
  Clock::time_point started;
  auto stop = answer(rt, server, period, started);
  ASSERT_TRUE(stop.ok()) << stop.error();
  EXPECT_TRUE(server.wait_for_line(R"(1 text {"type":"answer","sdp":"ANSWER"})"));

  auto first = seen_times(server, "1 ping", 1, 20s);
  auto third = seen_times(server, "1 ping", 3, 20s);
  ASSERT_TRUE(first && third);
  // Not at once, and not faster than the period (a little slack for when the clock was read).
  EXPECT_GE(*first - started, period - 100ms);
  EXPECT_GE(*third - started, 3 * period - 100ms);
  // The socket is read all along: the server's ping was answered.
  EXPECT_TRUE(server.wait_for_line("1 pong srv"));
  EXPECT_FALSE(server.wait_for_line("1 close", 0ms));
}

TEST(SignalKeepalive, DroppingTheStopHandleSendsOneCloseAndEndsThePings) {
  runtime::Runtime rt(4);
  RendezvousProcess server(accept_then(""));
  constexpr auto period = 300ms;
  Clock::time_point started;
  auto stop = answer(rt, server, period, started);
  ASSERT_TRUE(stop.ok()) << stop.error();
  ASSERT_TRUE(seen_times(server, "1 ping", 1, 20s));
  { KeepaliveStop dropped = std::move(*stop); }
  EXPECT_TRUE(server.wait_for_line("1 close none"));
  EXPECT_TRUE(server.wait_for_line("1 gone"));
  const std::size_t pings = count(server, "1 ping");
  std::this_thread::sleep_for(4 * period);
  EXPECT_EQ(count(server, "1 ping"), pings) << "no ping after the stop";
  EXPECT_EQ(count(server, "1 close none"), 1u);
}

TEST(SignalKeepalive, TheServerClosingOrDroppingEndsTheTaskWithoutALine) {
  for (std::string end : {R"({"close":null})", R"({"drop":true})"}) {
    SCOPED_TRACE(end);
    runtime::Runtime rt(4);
    RendezvousProcess server(accept_then(end));
    constexpr auto period = 300ms;
    ::testing::internal::CaptureStderr();
    Clock::time_point started;
    auto stop = answer(rt, server, period, started);
    ASSERT_TRUE(stop.ok()) << stop.error();
    EXPECT_TRUE(server.wait_for_line("1 gone"));
    const std::size_t pings = count(server, "1 ping");
    std::this_thread::sleep_for(4 * period);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(server, "1 ping"), pings) << "no ping once the socket has ended";
    EXPECT_EQ(err.find("keepalive failed"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace rc_net
