// The rendezvous cancel: `net_stop` and a newer rendezvous end a rendezvous that still waits,
// against real code flows talking to the rendezvous test server.
#include "desktop/connect/rendezvous_cancel.h"

#include <gtest/gtest.h>

#include <rc-net/signal/code_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/connect/active_session.h"

namespace kelvora {
namespace {

using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using testing::eventually;
using testing::Started;
using namespace std::chrono_literals;

ServerConfig silent_after_hello() {
  ServerConfig c;
  c.script_json = R"([[{"expect":"hello"}]])";
  return c;
}

bool holds_cancel(App& app) { return app.rendezvous_cancel.lock()->has_value(); }

// A rendezvous as the connection commands run it: install, then race the flow.
runtime::Task<runtime::Result<rc_net::MetSession>> rendezvous(std::shared_ptr<App> app,
                                                              runtime::Task<runtime::Result<rc_net::MetSession>> flow) {
  auto cancel = install_rendezvous_cancel(*app);
  co_return co_await race_with_cancel(app, std::move(cancel), std::move(flow));
}

TEST(RendezvousCancel, NetStopEndsAWaitingHostFlowWithCancelled) {
  runtime::Runtime rt(4);
  RendezvousProcess server(silent_after_hello());
  auto app = std::make_shared<App>();
  Started host(rt, rendezvous(app, rc_net::host_by_code(server.url(), "AB12CD")));  // the full 180 s wait
  ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"AB12CD"})"));
  ASSERT_TRUE(holds_cancel(*app));

  runtime::block_on(rt, net_stop(app));  // returns without waiting for the command
  EXPECT_EQ(host.outcome(), "cancelled");
  EXPECT_FALSE(holds_cancel(*app));
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_TRUE(server.wait_for_line("1 gone"));
  EXPECT_FALSE(server.wait_for_line("1 close", 0ms)) << "an abandoned flow sends no close message";
}

TEST(RendezvousCancel, ANewerRendezvousCancelsTheOlderAndNotItself) {
  runtime::Runtime rt(4);
  RendezvousProcess server;  // viewers without a host wait for an offer that never comes
  auto app = std::make_shared<App>();
  Started older(rt, rendezvous(app, rc_net::view_by_code(server.url(), "OLD111")));
  ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"viewer","code":"OLD111"})"));
  Started newer(rt, rendezvous(app, rc_net::view_by_code(server.url(), "NEW222")));
  EXPECT_EQ(older.outcome(), "cancelled");
  ASSERT_TRUE(server.wait_for_line(R"(2 text {"type":"hello","role":"viewer","code":"NEW222"})"));
  EXPECT_EQ(newer.outcome(200ms), "still running");
  // The field holds the newer one's cancel, so the stop reaches it.
  ASSERT_TRUE(holds_cancel(*app));
  runtime::block_on(rt, net_stop(app));
  EXPECT_EQ(newer.outcome(), "cancelled");
}

TEST(RendezvousCancel, AFlowThatEndsClearsOnlyItsOwnCancel) {
  runtime::Runtime rt(2);
  auto app = std::make_shared<App>();
  {  // alone: its own cancel is taken out
    auto own = install_rendezvous_cancel(*app);
    finish_rendezvous(*app, own);
    EXPECT_FALSE(holds_cancel(*app));
  }
  {  // a newer rendezvous installed its cancel meanwhile: that one stays and still works
    auto older = install_rendezvous_cancel(*app);
    auto newer = install_rendezvous_cancel(*app);
    finish_rendezvous(*app, older);
    ASSERT_TRUE(holds_cancel(*app));
    runtime::block_on(rt, net_stop(app));
    EXPECT_EQ(runtime::block_on(rt, newer.receiver().recv()), std::optional<std::monostate>(std::monostate{}));
  }
}

// A stop reaches only a rendezvous that still waits: a flow that already has its result keeps it,
// and the command goes on as after any success. The flow here runs the stop as its last step, so
// the race is decided for the flow before the fired cancel's wake-up (always posted) can run,
// whichever side the race starts with.
TEST(RendezvousCancel, AStopAfterTheFlowHasItsResultDoesNotCancelIt) {
  runtime::Runtime rt(2);
  auto app = std::make_shared<App>();
  auto stop_then_finish = [](std::shared_ptr<App> app) -> runtime::Task<runtime::Result<int>> {
    co_await net_stop(app);
    co_return 7;
  };
  for (int i = 0; i < 40; ++i) {  // both start orders of the race, many times over
    auto cancel = install_rendezvous_cancel(*app);
    auto r = runtime::block_on(rt, race_with_cancel(app, std::move(cancel), stop_then_finish(app)));
    ASSERT_TRUE(r.ok()) << "round " << i << ": " << r.error();
    EXPECT_EQ(*r, 7);
    EXPECT_FALSE(holds_cancel(*app));
  }
}

TEST(RendezvousCancel, AFlowErrorPassesThroughAndEmptiesTheField) {
  runtime::Runtime rt(4);
  ServerConfig refusing;
  refusing.script_json = R"([[{"expect":"hello"},{"send":{"type":"error","reason":"no such code"}}]])";
  RendezvousProcess server(refusing);
  auto app = std::make_shared<App>();
  Started viewer(rt, rendezvous(app, rc_net::view_by_code(server.url(), "ZZZZZZ")));
  EXPECT_EQ(viewer.outcome(), "signaling error: no such code");
  EXPECT_FALSE(holds_cancel(*app));
}

}  // namespace
}  // namespace kelvora
