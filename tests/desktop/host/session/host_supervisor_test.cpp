// The host supervisor's handling of each presence event, and the check of a gone report.
#include <desktop/host/session/host_supervisor.h>

#include <gtest/gtest.h>

#include <thread>

#include <rc-net/session_setup.h>
#include <runtime/runtime.h>

#include "quiet_input_sink.h"
#include "capture_test_run.h"
#include "host/shared_log.h"
#include "test_env.h"
#include "wait_until.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

struct SupervisorRig {
  // Declared before the sessions: their timers and sockets belong to its io_context, so they must
  // be let go before it is destroyed.
  runtime::Runtime rt{4};
  SupervisorRig() {
    env.set("RC_SYNTH_CAPTURE", "text").unset("RC_PEERGONE_VERIFY");
    app->capture_res->store(720);  // the smaller picture keeps the media cheap
    auto [tx, rx] = runtime::channel<PresenceEvent>(kPresenceEventCapacity);
    events.emplace(std::move(tx));
    SupervisorOptions options;
    options.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      emitted.emplace_back(std::string(event) + " " + payload + " gen=" + std::to_string(app->session_gen->load()));
    };
    options.log = testing::shared_log(log);
    options.executor = rt.executor();
    options.verify_wait = 1s;
    options.media_options = [this] {
      HostMediaOptions o;
      o.log = testing::shared_log(log);
      o.encode.boost = [](const LogFn&) {};
      o.input_sink = [] { return testing::quiet_input_sink(); };
      return o;
    };
    runtime::spawn(rt.executor(), [](SupervisorRig* self, runtime::Receiver<PresenceEvent> rx, SupervisorOptions o)
                                      -> runtime::Task<void> {
      co_await host_supervisor(self->app, std::move(rx), std::move(o));
      self->ended.store(true);
    }(this, std::move(rx), std::move(options)));
  }
  ~SupervisorRig() {
    app->session_gen->fetch_add(1);
    std::this_thread::sleep_for(200ms);
  }
  void send(PresenceEvent event) { ASSERT_FALSE(runtime::block_on(rt, events->send(std::move(event))).has_value()); }
  // Sends a session-started event for a session without transport and waits for its media.
  std::shared_ptr<rc_net::Session> start_session() {
    auto session = std::make_shared<rc_net::Session>();
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    const std::uint64_t before = app->session_gen->load();
    send(presence_event::SessionStarted{session, std::move(rx), {}});
    EXPECT_TRUE(wait_until([&] { return emitted_copy().size() > emitted_before(); }));
    // More than one when the send task of a session this one displaced retired its own first.
    EXPECT_GT(app->session_gen->load(), before);
    peer_senders.push_back(std::move(tx));
    seen = emitted_copy().size();
    return session;
  }
  std::size_t emitted_before() const { return seen; }
  std::vector<std::string> emitted_copy() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  bool has_line(std::string_view line) {
    const auto lines = log->copy();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing::ScopedEnv env;
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::shared_ptr<App> app = std::make_shared<App>();
  std::optional<runtime::Sender<PresenceEvent>> events;
  std::vector<rc_net::PeerEventSender> peer_senders;
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::size_t seen = 0;
  std::atomic<bool> ended{false};
  std::optional<rc_net::SessionSetup> host, viewer;
};

TEST(HostSupervisor, RecordsTheDeviceAndConsentsToEveryConnect) {
  SupervisorRig rig;
  rig.send(presence_event::Registered{"dev-1"});
  rig.send(presence_event::Registered{"dev-2"});
  rig.send(presence_event::IncomingConnect{"r-0", "nobody listening"});  // no presence loop: page only
  ASSERT_TRUE(wait_until([&] { return rig.emitted_copy().size() == 1; }));
  EXPECT_EQ(rig.app->auth.lock()->device_id, std::optional<std::string>("dev-2"));

  auto [tx, rx] = runtime::channel<PresenceCommand>(8);
  *rig.app->presence_tx.lock() = tx;
  rig.send(presence_event::IncomingConnect{"r-7", "Ana's <b>laptop</b>"});
  auto command = runtime::block_on(rig.rt, rx.recv());
  ASSERT_TRUE(command);
  const auto& consent = std::get<PresenceConsent>(*command);
  EXPECT_EQ(consent.request_id, "r-7");
  EXPECT_TRUE(consent.allow);
  ASSERT_TRUE(wait_until([&] { return rig.emitted_copy().size() == 2; }));
  EXPECT_EQ(rig.emitted_copy()[0], R"(incoming-connect-auto {"from":"nobody listening"} gen=0)");
  EXPECT_EQ(rig.emitted_copy()[1], R"(incoming-connect-auto {"from":"Ana's <b>laptop</b>"} gen=0)");
  rig.events.reset();
  ASSERT_TRUE(wait_until([&] { return rig.ended.load(); })) << "the supervisor ends with its events";
}

TEST(HostSupervisor, AStartedSessionReplacesTheActiveOneAndItsMediaStartBeforeThePageIsTold) {
  SupervisorRig rig;
  auto old_session = std::make_shared<rc_net::Session>();
  *rig.app->active_session.lock() = old_session;
  auto session = rig.start_session();
  EXPECT_TRUE(old_session->is_closed());
  EXPECT_EQ(current_session(*rig.app), session);
  EXPECT_EQ(rig.emitted_copy().back(), R"(being-controlled {"from":"a device"} gen=1)");
}

TEST(HostSupervisor, AGoneReportEndsTheActiveSessionOrIsChecked) {
  struct Case {
    const char* name;
    std::optional<std::string> verify;  // RC_PEERGONE_VERIFY
    bool closed_before;                 // the session was already closed by its transport
    bool checked;                       // the report is checked against the transport
  } cases[] = {
      {"verify off", "0", false, false},
      {"already closed", std::nullopt, true, false},
      {"unset", std::nullopt, false, true},
      {"blank around the 0", " 0", false, true},
      {"a word", "no", false, true},
  };
  for (const auto& c : cases) {
    SupervisorRig rig;
    if (c.verify) rig.env.set("RC_PEERGONE_VERIFY", *c.verify);
    auto session = rig.start_session();
    if (c.closed_before) (void)runtime::block_on(rig.rt, session->close_session());
    const std::uint64_t gen = rig.app->session_gen->load();
    rig.send(presence_event::PeerGone{session});
    // A session without a transport is never connected: the check ends it after its wait.
    ASSERT_TRUE(wait_until([&] { return rig.emitted_copy().size() == rig.emitted_before() + 1; })) << c.name;
    // The supervisor advances the generation once before telling the page; a session closed by its
    // transport may also have had its send task retire the generation on its own, before or after
    // `gen` was read.
    const std::string ended = rig.emitted_copy().back();
    const std::string prefix = "control-ended null gen=";
    ASSERT_EQ(ended.rfind(prefix, 0), 0u) << c.name << ": " << ended;
    const std::uint64_t ended_gen = std::stoull(ended.substr(prefix.size()));
    EXPECT_GE(ended_gen, gen + 1) << c.name;
    EXPECT_LE(ended_gen, gen + (c.closed_before ? 2 : 1)) << c.name;
    EXPECT_FALSE(current_session(*rig.app)) << c.name;
    EXPECT_TRUE(session->is_closed()) << c.name;
    EXPECT_EQ(rig.has_line("[host] session ended (peer gone)"), !c.checked) << c.name;
    EXPECT_EQ(rig.has_line("[host] peer-gone - verifying against the transport"), c.checked) << c.name;
    EXPECT_EQ(rig.has_line("[host] session ended (transport gone) - capture stopped"), c.checked) << c.name;
  }
}

TEST(HostSupervisor, AStaleReportClosesThatSessionOnlyAndAWatcherLeavesANewerSessionAlone) {
  SupervisorRig rig;
  auto first = rig.start_session();
  rig.send(presence_event::PeerGone{first});  // checked: the watcher waits
  ASSERT_TRUE(wait_until([&] { return rig.has_line("[host] peer-gone - verifying against the transport"); }));
  auto second = rig.start_session();  // replaces (and closes) the first
  const std::uint64_t gen = rig.app->session_gen->load();
  std::this_thread::sleep_for(1500ms);  // past the watcher's wait
  EXPECT_FALSE(rig.has_line("[host] session ended (transport gone) - capture stopped"));
  EXPECT_EQ(current_session(*rig.app), second);

  rig.send(presence_event::PeerGone{first});  // about a session that is no longer active
  ASSERT_TRUE(wait_until([&] { return rig.has_line("[host] stale peer-gone ignored (a newer session is live)"); }));
  EXPECT_EQ(rig.app->session_gen->load(), gen);
  EXPECT_EQ(current_session(*rig.app), second);
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(rig.emitted_copy().size(), rig.emitted_before()) << "nothing told to the page";
}

TEST(HostSupervisor, EndingASessionReplacedAfterTheCheckLeavesTheNewerSessionAndItsMediaAlone) {
  // The state a check-then-end meets when a newer session was installed between the two: the
  // one to end is no longer in the slot, the newer one's media run under the current generation.
  SupervisorRig rig;
  auto first = rig.start_session();
  auto second = rig.start_session();
  const std::uint64_t gen = rig.app->session_gen->load();
  std::vector<std::string> told;
  SupervisorOptions options;
  options.emit = [&](std::string_view event, std::string payload) { told.push_back(std::string(event) + " " + payload); };
  options.log = testing::shared_log(rig.log);
  options.executor = rig.rt.executor();

  runtime::block_on(rig.rt, end_session(rig.app, first, options));
  EXPECT_EQ(rig.app->session_gen->load(), gen) << "the newer session's media keep their generation";
  EXPECT_EQ(current_session(*rig.app), second);
  EXPECT_FALSE(second->is_closed());

  runtime::block_on(rig.rt, end_session(rig.app, second, options));
  EXPECT_EQ(rig.app->session_gen->load(), gen + 1);
  EXPECT_FALSE(current_session(*rig.app));
  EXPECT_TRUE(second->is_closed());
  EXPECT_EQ(told, (std::vector<std::string>{"control-ended null", "control-ended null"}));
}

TEST(HostSupervisor, ASessionWhoseMediaStillFlowGoesOnUntilItCloses) {
  SupervisorRig rig;
  std::vector<rtc::IceServer> none_host, none_viewer;
  auto offered = runtime::block_on(rig.rt, rc_net::host_offer(std::move(none_host)));
  ASSERT_TRUE(offered) << offered.error();
  auto& host = rig.host.emplace(std::move(offered).value());
  auto answered = runtime::block_on(rig.rt, rc_net::viewer_answer(std::move(none_viewer), host.sdp));
  ASSERT_TRUE(answered) << answered.error();
  auto& viewer = rig.viewer.emplace(std::move(answered).value());
  ASSERT_TRUE(runtime::block_on(rig.rt, host.session->apply_answer(viewer.sdp)));
  ASSERT_TRUE(wait_until([&] { return host.session->is_connected(); }));
  rig.send(presence_event::SessionStarted{host.session, std::move(host.events), {}});
  ASSERT_TRUE(wait_until([&] { return rig.emitted_copy().size() == 1; }));

  rig.send(presence_event::PeerGone{host.session});
  ASSERT_TRUE(wait_until([&] { return rig.has_line("[host] peer-gone ignored - media still connected after 1s"); }));
  EXPECT_EQ(current_session(*rig.app), host.session);
  EXPECT_EQ(rig.emitted_copy().size(), 1u);

  // The viewer goes: the watcher ends the session.
  (void)runtime::block_on(rig.rt, viewer.session->close_session());
  (void)runtime::block_on(rig.rt, host.session->close_session());
  ASSERT_TRUE(wait_until([&] { return rig.emitted_copy().size() == 2; }));
  EXPECT_TRUE(rig.emitted_copy().back().starts_with("control-ended null"));
  EXPECT_TRUE(rig.has_line("[host] session ended (transport gone) - capture stopped"));
  EXPECT_FALSE(current_session(*rig.app));
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

TEST(HostSupervisor, AConsentNeverHoldsUpTheEventsWhenThePresenceQueueIsFull) {
  // The presence loop is busy handing over an event and reads no command: its queue is full.
  SupervisorRig rig;
  auto [tx, rx] = runtime::channel<PresenceCommand>(8);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(tx.try_send(PresenceConsent{"filler", true}));
  *rig.app->presence_tx.lock() = tx;
  rig.send(presence_event::IncomingConnect{"r-late", "Laptop"});
  rig.send(presence_event::Registered{"dev-after"});
  ASSERT_TRUE(wait_until([&] { return rig.app->auth.lock()->device_id == std::optional<std::string>("dev-after"); }))
      << "the supervisor went on with the next event";
  EXPECT_EQ(rig.emitted_copy().front(), R"(incoming-connect-auto {"from":"Laptop"} gen=0)");

  // Once the loop reads its commands again, the consent arrives after what was queued.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(runtime::block_on(rig.rt, rx.recv()));
  auto late = runtime::block_on(rig.rt, rx.recv());
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<PresenceConsent>(*late).request_id, "r-late");
}

}  // namespace
}  // namespace kelvora
