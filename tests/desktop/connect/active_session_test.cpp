// One active session: a new one displaces and closes the old; `net_stop` empties everything in
// its order and closes the active session. Sessions without a transport stand in for live ones
// here; the end-to-end test holds real ones.
#include "desktop/connect/active_session.h"

#include <gtest/gtest.h>

#include <rc-net/session.h>

#include "connect/connect_test_support.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

TEST(ActiveSession, ANewSessionDisplacesAndClosesTheOldOne) {
  runtime::Runtime rt(2);
  auto app = std::make_shared<App>();
  auto first = std::make_shared<rc_net::Session>();
  runtime::block_on(rt, replace_active_session(app, first));  // nothing to displace
  EXPECT_EQ(current_session(*app), first);
  EXPECT_FALSE(first->is_closed());

  // A task waiting for the first session's end wakes when it is displaced.
  auto waiting = runtime::spawn_with_handle(rt.executor(), first->wait_closed());
  auto second = std::make_shared<rc_net::Session>();
  runtime::block_on(rt, replace_active_session(app, second));
  EXPECT_EQ(current_session(*app), second);
  EXPECT_TRUE(first->is_closed());
  EXPECT_FALSE(second->is_closed());
  EXPECT_TRUE(runtime::block_on(rt, runtime::timeout(30s, waiting.join())).has_value());
  EXPECT_EQ(app->session_gen->load(), 0u) << "replacing leaves the generation alone";
}

TEST(ActiveSession, NetStopEmptiesEveryFieldAndClosesTheActiveSession) {
  runtime::Runtime rt(2);
  auto app = std::make_shared<App>();
  auto session = std::make_shared<rc_net::Session>();
  *app->active_session.lock() = session;
  *app->reconnect_target.lock() = ReconnectByCode{"AB12CD"};
  *app->last_ticket.lock() = "ticket";
  auto [cancel_tx, cancel_rx] = runtime::cancel_pair();
  *app->rendezvous_cancel.lock() = std::move(cancel_tx);
  auto [stop_tx, stop_rx] = runtime::cancel_pair();
  *app->device_ws_stop.lock() = std::move(stop_tx);

  runtime::block_on(rt, net_stop(app));
  EXPECT_EQ(app->session_gen->load(), 1u);
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());
  EXPECT_FALSE(app->last_ticket.lock()->has_value());
  EXPECT_FALSE(app->rendezvous_cancel.lock()->has_value());
  EXPECT_FALSE(app->device_ws_stop.lock()->has_value());
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_TRUE(session->is_closed());
  // The rendezvous cancel is fired (a value), the keep-alive's stop handle dropped unsent.
  EXPECT_EQ(runtime::block_on(rt, cancel_rx.recv()), std::optional<std::monostate>(std::monostate{}));
  EXPECT_EQ(runtime::block_on(rt, stop_rx.recv()), std::nullopt);

  // Again, with every field empty: still a step of the generation.
  runtime::block_on(rt, net_stop(app));
  EXPECT_EQ(app->session_gen->load(), 2u);
  EXPECT_EQ(current_session(*app), nullptr);
}

}  // namespace
}  // namespace kelvora
