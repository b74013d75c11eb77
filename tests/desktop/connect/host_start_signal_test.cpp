// Sharing the screen under a code: the page's "host_start_signal" through the dispatcher, with
// the synthetic screen, against the rendezvous test server and our own viewer flow.
#include "desktop/connect/host_start_signal.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <rc-net/session.h>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/connect/active_session.h"
#include "desktop/startup/dispatcher.h"
#include "page_events.h"
#include "test_env.h"

namespace kelvora {
namespace {

using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using shell::Reply;
using testing::eventually;
using testing::PageEvents;
using testing::Started;
using namespace std::chrono_literals;

class HostStartSignal : public ::testing::Test {
 protected:
  void SetUp() override { env.set("RC_SYNTH_CAPTURE", "text").unset("RC_FPS").unset("RC_CC"); }
  void TearDown() override {
    runtime::block_on(rt, net_stop(app));  // the media of the running generation stop
    std::this_thread::sleep_for(200ms);
  }

  // Invokes the command as the page does; the reply comes when the task ends.
  std::future<Reply> invoke(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto reply = promise->get_future();
    shell::Invocation inv{name, std::move(args), false, "main",
                          shell::Responder(name, [promise](Reply r) { promise->set_value(std::move(r)); }), {}};
    EXPECT_TRUE(dispatch(inv)) << name << " is routed";
    return reply;
  }

  static std::string text_of(std::future<Reply>& reply, std::chrono::seconds limit = 120s) {
    if (reply.wait_for(limit) != std::future_status::ready) return "(no reply)";
    Reply r = reply.get();
    return r.kind == Reply::Kind::error ? "error: " + r.text : r.text;
  }

  testing::ScopedEnv env;
  runtime::Runtime rt{4};
  std::shared_ptr<App> app = std::make_shared<App>();
  Dispatcher dispatch{app, nullptr, rt.executor()};
};

TEST_F(HostStartSignal, AnswersOnceTheViewerHasConnectedAndTheMediaRun) {
  RendezvousProcess server;
  env.set("RC_SIGNAL_URL", server.url());
  auto reply = invoke("host_start_signal", {{"code", " \tQ4W8ZE\n"}});
  // The server hears the code without its white space.
  ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"Q4W8ZE"})"));
  EXPECT_EQ(app->session_gen->load(), 0u) << "no media before the viewer is there";

  auto viewer = runtime::block_on(rt, runtime::timeout(120s, rc_net::view_by_code(server.url(), "Q4W8ZE")));
  ASSERT_TRUE(viewer && viewer->ok()) << (viewer ? viewer->error() : "the viewer flow did not end");
  EXPECT_EQ(text_of(reply), "null");
  const auto session = current_session(*app);
  ASSERT_TRUE(session);
  EXPECT_EQ(app->session_gen->load(), 1u) << "the host media started";
  EXPECT_FALSE(app->rendezvous_cancel.lock()->has_value());

  // The synthetic screen reaches our viewer as video.
  bool got_sample = false;
  for (int i = 0; i < 200 && !got_sample; ++i) {
    auto event = runtime::block_on(rt, runtime::timeout(60s, (*viewer)->events.recv()));
    if (!event || !*event) break;
    got_sample = std::holds_alternative<rc_net::peer_event::Sample>(**event);
  }
  EXPECT_TRUE(got_sample);
  (void)runtime::block_on(rt, (*viewer)->session->close_session());
}

// The page hears "control-ended" when the viewer of a code session goes (here it closes its end
// of the session) and nothing when the user's own stop ends the session. The stop's round comes
// first: its check is made when the stop closes the session, long before the second round's
// viewer has connected and gone.
TEST_F(HostStartSignal, ThePageHearsWhenTheViewerLeavesButNotAfterItsOwnStop) {
  RendezvousProcess server;
  env.set("RC_SIGNAL_URL", server.url());
  auto events = std::make_shared<PageEvents>();
  for (const bool users_stop : {true, false}) {
    SCOPED_TRACE(users_stop ? "the user's stop" : "the viewer leaves");
    const std::string code = users_stop ? "STP234" : "GNE567";
    Started host(rt, host_start_signal(app, rt.executor(), code, {}, rc_net::kRendezvousWait, recording(events)));
    auto viewer = runtime::block_on(rt, runtime::timeout(120s, rc_net::view_by_code(server.url(), code)));
    ASSERT_TRUE(viewer && viewer->ok()) << (viewer ? viewer->error() : "the viewer flow did not end");
    ASSERT_EQ(host.outcome(), "ok");
    const auto session = current_session(*app);
    ASSERT_TRUE(session);
    if (users_stop) {
      runtime::block_on(rt, net_stop(app));
      (void)runtime::block_on(rt, (*viewer)->session->close_session());
      continue;
    }
    (void)runtime::block_on(rt, (*viewer)->session->close_session());
    EXPECT_TRUE(eventually([&] { return !events->copy().empty(); }, 60s)) << "the host's session closed: " << session->is_closed();
    EXPECT_EQ(current_session(*app), session) << "a session that closed by itself stays until a stop or the next connect";
  }
  EXPECT_EQ(events->copy(), std::vector<std::string>{"control-ended null"});
}

TEST_F(HostStartSignal, AStopWhileItWaitsAnswersCancelledAndInstallsNothing) {
  ServerConfig silent;
  silent.script_json = R"([[{"expect":"hello"}]])";
  RendezvousProcess server(silent);
  env.set("RC_SIGNAL_URL", server.url());
  auto reply = invoke("host_start_signal", {{"code", "AB12CD"}});
  ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"AB12CD"})"));
  auto stopped = invoke("net_stop", nlohmann::json::object());
  EXPECT_EQ(text_of(stopped), "null");
  EXPECT_EQ(text_of(reply), "error: cancelled");
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_EQ(app->session_gen->load(), 1u) << "only the stop's step: no media started";
}

TEST_F(HostStartSignal, WithoutCaptureNothingChanges) {
  env.unset("RC_SYNTH_CAPTURE").unset("DISPLAY").unset("WAYLAND_DISPLAY").set("RC_SIGNAL_URL", "ws://127.0.0.1:1/ws");
  auto [tx, rx] = runtime::cancel_pair();
  *app->rendezvous_cancel.lock() = std::move(tx);  // a rendezvous in progress elsewhere
  auto reply = invoke("host_start_signal", {{"code", "AB12CD"}});
  const std::string got = text_of(reply);
  EXPECT_TRUE(got.starts_with("error: Screen capture isn't available")) << got;
  EXPECT_TRUE(app->rendezvous_cancel.lock()->has_value()) << "the other rendezvous keeps its cancel";
}

TEST_F(HostStartSignal, AMissingCodeIsTheBridgesArgumentError) {
  auto reply = invoke("host_start_signal", nlohmann::json::object());
  const std::string got = text_of(reply);
  EXPECT_TRUE(got.starts_with("error: invalid args `code` for command `host_start_signal`")) << got;
}

}  // namespace
}  // namespace kelvora
