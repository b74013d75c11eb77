// The page's "net_stop" through the dispatcher: it runs as a task and answers null.
#include <gtest/gtest.h>

#include <future>
#include <type_traits>

#include <rc-net/session.h>
#include <rc-net/signal/device_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>

#include "connect/connect_test_support.h"
#include "desktop/startup/dispatcher.h"

namespace kelvora {
namespace {

using shell::Reply;
using namespace std::chrono_literals;

// `handled` is settled when this returns, while the reply may come later from a task. Callers
// therefore check `handled` before they wait on the future.
std::future<Reply> invoke(const Dispatcher& dispatch, const std::string& name, bool& handled) {
  // The promise is shared because the responder's callback can outlive this call. It takes one
  // answer only: a second `set_value` would throw.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto reply = promise->get_future();
  shell::Invocation inv{name, nlohmann::json::object(), false, "main",
                        shell::Responder(name, [promise](Reply r) { promise->set_value(std::move(r)); }), {}};
  handled = dispatch(inv);
  return reply;
}

TEST(NetStopCommand, RunsAsATaskAndAnswersNull) {
  runtime::Runtime rt(2);
  auto app = std::make_shared<App>();
  auto session = std::make_shared<rc_net::Session>();
  *app->active_session.lock() = session;
  Dispatcher dispatch{app, nullptr, rt.executor()};

  bool handled = false;
  auto reply = invoke(dispatch, "net_stop", handled);
  ASSERT_TRUE(handled);
  // The bounded wait turns a lost answer into a failure, where `get()` alone would block forever.
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const Reply r = reply.get();
  EXPECT_EQ(r.kind, Reply::Kind::json);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(app->session_gen->load(), 1u);
  // The test's own `session` pointer keeps the object alive after the app's slot is emptied, so
  // its state can still be read.
  EXPECT_TRUE(session->is_closed());
  EXPECT_EQ(current_session(*app), nullptr);
}

TEST(PendingDeviceConnect, TakingItOutOfTheSlotClosesItsSocket) {
  // With a copyable slot, emptying this one would not prove that the socket's last owner is gone.
  static_assert(!std::is_copy_constructible_v<PendingConnectSlot>, "one owner only");
  for (const char* command : {"net_stop", "connect_my_device_abort"}) {
    SCOPED_TRACE(command);
    runtime::Runtime rt(2);
    // A fresh server for each command makes this round's socket connection 1, which the "1 gone"
    // line below relies on.
    rendezvous_fixture::RendezvousProcess server;
    auto app = std::make_shared<App>();
    auto opened = runtime::block_on(rt, rc_net::open_signal_socket(server.url()));
    ASSERT_TRUE(opened) << opened.error();
    app->pending_connect.lock()->reset(
        new rc_net::PendingDeviceConnect{std::move(*opened), {}, "v=0", std::string("ticket")});
    Dispatcher dispatch{app, nullptr, rt.executor()};

    bool handled = false;
    auto reply = invoke(dispatch, command, handled);
    ASSERT_TRUE(handled);
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reply.get().text, "null");
    EXPECT_FALSE(*app->pending_connect.lock());
    EXPECT_TRUE(server.wait_for_line("1 gone")) << "the socket ended when the connect was dropped";
  }
}

TEST(NetStopCommand, OnlyTheExactNameIsRouted) {
  runtime::Runtime rt(2);
  Dispatcher dispatch{std::make_shared<App>(), nullptr, rt.executor()};
  for (const char* name : {"Net_stop", "net_stop ", "NET_STOP"}) {
    // Starts as true, so the false expected below must come from the dispatcher's result and not
    // from the initial value.
    bool handled = true;
    auto reply = invoke(dispatch, name, handled);
    EXPECT_FALSE(handled) << name;
  }
}

}  // namespace
}  // namespace kelvora
