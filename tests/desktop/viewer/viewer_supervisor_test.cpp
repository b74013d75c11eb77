// Link supervision with shortened waits. The watched sessions are real sessions without a
// transport (the test closes them or holds their packet counter still, which is how a dead or
// a zombie link looks); the redial is the test's, since it stands for the rendezvous flows.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/spawn.h>

#include "desktop/app/app_state.h"
#include "desktop/connect/active_session.h"
#include "desktop/host/session/control_texts.h"
#include "desktop/host/session/host_supervisor.h"
#include "desktop/viewer/viewer_connect.h"
#include "desktop/viewer/viewer_supervisor.h"
#include <rc-net/session_setup.h>
#include "session_test_support.h"
#include "test_env.h"
#include "udp_probe.h"
#include "viewer/viewer_test_support.h"

using namespace kelvora;
using namespace kelvora::testing;
using namespace std::chrono_literals;

namespace {

class Supervision : public ::testing::Test {
 protected:
  std::shared_ptr<App> app = std::make_shared<App>();
  Lines log, events;
  std::mutex mutex;
  std::vector<std::shared_ptr<rc_net::Session>> media_started;
  std::vector<std::chrono::steady_clock::time_point> attempt_times;
  // What the next redials answer: a new open session unless `fail_with` is set.
  std::string fail_with;
  std::function<runtime::Task<runtime::Result<RestoredSession>>()> custom_redial;
  std::vector<std::shared_ptr<LooseSession>> redialled;
  // Last, so that it goes first: no task of the test runs on while the members go away.
  runtime::Runtime rt{4};

  // The sessions the test left in the app and in the records must go while the runtime that
  // owns their peer connections' timers still runs.
  ~Supervision() override {
    runtime::block_on(rt, net_stop(app));
    std::lock_guard lock(mutex);
    media_started.clear();
    redialled.clear();
  }

  SupervisorTimings timings() {
    SupervisorTimings t;
    t.tick = 20ms;
    t.zombie_quiet = 1s;
    t.first_wait = 2ms;
    t.max_wait = 20ms;
    return t;
  }

  ViewerSupervisorEnv env() {
    ViewerSupervisorEnv e;
    e.app = app;
    e.emit = [this](std::string_view name) { events.add(name); };
    e.log = [this](std::string_view line) { log.add(line); };
    e.redial = [this](ReconnectTarget target) -> runtime::Task<runtime::Result<RestoredSession>> {
      return redial(std::move(target));
    };
    e.start_media = [this](const runtime::Executor&, std::shared_ptr<rc_net::Session> s,
                           rc_net::PeerEventReceiver) -> runtime::Result<void> {
      std::lock_guard lock(mutex);
      media_started.push_back(std::move(s));
      return {};
    };
    e.timings = timings();
    return e;
  }

  runtime::Task<runtime::Result<RestoredSession>> redial(ReconnectTarget target) {
    {
      std::lock_guard lock(mutex);
      attempt_times.push_back(std::chrono::steady_clock::now());
    }
    EXPECT_EQ(std::get<ReconnectByCode>(target).code, "K7Q2ZP");
    if (custom_redial) {
      runtime::Result<RestoredSession> r = co_await custom_redial();
      co_return r;
    }
    if (!fail_with.empty()) co_return runtime::error(fail_with);
    auto fresh = std::make_shared<LooseSession>();
    {
      std::lock_guard lock(mutex);
      redialled.push_back(fresh);
    }
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    co_return RestoredSession{fresh->session, std::move(rx), std::nullopt};
  }

  // Installs the session as the active one of a code connection, as the connect command does.
  std::shared_ptr<rc_net::Session> connected(LooseSession& s) {
    *app->reconnect_target.lock() = ReconnectByCode{"K7Q2ZP"};
    *app->active_session.lock() = s.session;
    return s.session;
  }

  runtime::JoinHandle<void> supervise(std::shared_ptr<rc_net::Session> s, ViewerSupervisorEnv e) {
    return runtime::spawn_with_handle(rt.executor(), viewer_supervisor(std::move(e), std::move(s)));
  }
  runtime::JoinHandle<void> supervise(std::shared_ptr<rc_net::Session> s) { return supervise(std::move(s), env()); }

  bool ended(runtime::JoinHandle<void>& h, std::chrono::seconds limit = 30s) {
    return runtime::block_on(rt, runtime::timeout(limit, h.join())).has_value();
  }
};

TEST_F(Supervision, ADeadLinkIsRedialledAndTheRestoredSessionIsSupervisedInTurn) {
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "link-restored"}));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[reconnect] session died - auto-reconnect engaged",
                                                  "[reconnect] attempt 1", "[reconnect] restored on attempt 1"}));
  ASSERT_EQ(redialled.size(), 1u);
  auto second = redialled[0]->session;
  EXPECT_EQ(current_session(*app), second);
  ASSERT_EQ(media_started.size(), 1u);
  EXPECT_EQ(media_started[0], second);
  EXPECT_TRUE(first.session->is_closed());

  // The restored session has a supervisor of its own: its death is redialled too, from attempt 1.
  close_now(rt, second);
  ASSERT_TRUE(eventually([&] { return events.all().size() == 4; }));
  EXPECT_EQ(events.all()[2], "link-lost");
  EXPECT_EQ(events.all()[3], "link-restored");
  EXPECT_EQ(log.starting("[reconnect] restored on attempt ").back(), "[reconnect] restored on attempt 1");
  std::lock_guard lock(mutex);
  EXPECT_EQ(current_session(*app), redialled.at(1)->session);
}

TEST_F(Supervision, FailedAttemptsWaitLongerEachTimeUpToTheCapThenGiveUp) {
  fail_with = "timed out waiting for the host";
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "reconnect-gave-up"}));
  std::vector<std::string> want = {"[reconnect] session died - auto-reconnect engaged"};
  for (int n = 1; n <= 12; ++n) {
    want.push_back(fmt::format("[reconnect] attempt {}", n));
    want.push_back(fmt::format("[reconnect] attempt {} failed: timed out waiting for the host", n));
  }
  want.push_back("[reconnect] gave up after 12 attempts");
  EXPECT_EQ(log.all(), want);
  // The dead session stays in place and the target stays set.
  EXPECT_EQ(current_session(*app), first.session);
  EXPECT_TRUE(app->reconnect_target.lock()->has_value());
  // Waits of 2, 4, 8, 16, then 20 ms (the cap) before the attempts: at least that much apart.
  ASSERT_EQ(attempt_times.size(), 12u);
  const std::vector<std::chrono::milliseconds> waits = {4ms, 8ms, 16ms, 20ms, 20ms, 20ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(attempt_times[i + 1] - attempt_times[i], waits[i]) << "before attempt " << i + 2;
  }
}

TEST_F(Supervision, AnAuthenticationRejectionAsksTheUserInsteadOfRetrying) {
  struct Case {
    std::string error;
    bool auth;
  };
  const std::vector<Case> cases = {
      {"2FA code required", true},      {"wrong 2fa", true},        {"Invalid Session", true},
      {"server: INVALID SESSION token", true}, {"not signed in", false}, {"2 FA", false},
      {"invalid-session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(is_auth_rejection(c.error), c.auth);
  }

  fail_with = "Invalid session: sign in again";
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "reconnect-needs-auth"}));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[reconnect] session died - auto-reconnect engaged",
                                                  "[reconnect] attempt 1",
                                                  "[reconnect] attempt 1 failed: Invalid session: sign in again",
                                                  "[reconnect] auth rejected - asking the user to re-verify"}));
}

TEST_F(Supervision, VideoThatStopsWhileTheTransportLooksOpenMakesAZombie) {
  fail_with = "no host";
  auto e = env();
  e.timings.attempts = 1;
  LooseSession first;
  first.parts.rx_stats->pkts = 40;
  auto h = supervise(connected(first), e);
  ASSERT_TRUE(ended(h));
  EXPECT_TRUE(first.session->is_closed());
  auto lines = log.all();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[reconnect] video quiet 1s with an open pc - closing the zombie transport");
  EXPECT_EQ(lines[1], "[reconnect] session died - auto-reconnect engaged");
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "reconnect-gave-up"}));
}

TEST_F(Supervision, AStillScreenWhoseHostSendsHeartbeatsIsNotAZombie) {
  fail_with = "no host";
  auto messages = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto e = env();
  e.timings.attempts = 1;
  e.host_messages = [messages](const rc_net::Session&) { return messages->load(); };
  e.timings.zombie_quiet = 2s;
  LooseSession first;
  first.parts.rx_stats->pkts = 40;  // video came, then the screen went still
  auto h = supervise(connected(first), e);

  // A heartbeat every 300 ms for well over the quiet time: never a zombie.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(300ms);
    ++*messages;
  }
  EXPECT_FALSE(first.session->is_closed());
  EXPECT_TRUE(log.all().empty());

  // The heartbeats stop too: now the link is dead.
  ASSERT_TRUE(ended(h));
  EXPECT_TRUE(first.session->is_closed());
  EXPECT_EQ(log.all().at(0), "[reconnect] video quiet 2s with an open pc - closing the zombie transport");
}

// The same over a real session pair on loopback, with the program's own supervisor environment:
// the host's heartbeats, counted by the viewer's session as they arrive, keep a still screen
// alive; once they stop too, the link is a zombie.
TEST_F(Supervision, HeartbeatsOverARealLinkKeepAStillScreenAliveAndTheirEndMakesAZombie) {
  auto offered = runtime::block_on(rt, rc_net::host_offer({}));
  ASSERT_TRUE(offered) << offered.error();
  rc_net::SessionSetup host = std::move(*offered);
  auto answered = runtime::block_on(rt, rc_net::viewer_answer({}, host.sdp));
  ASSERT_TRUE(answered) << answered.error();
  rc_net::SessionSetup viewer = std::move(*answered);
  ASSERT_TRUE(runtime::block_on(rt, host.session->apply_answer(viewer.sdp)));
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, host.session->wait_channel_open())));
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(60s, viewer.session->wait_channel_open())));

  // Some video, then a still screen: nothing more is sent on the track.
  const std::vector<std::uint8_t> frame(200, 0x5A);
  for (int i = 0; i < 200 && viewer.session->rx_stats_snapshot().pkts == 0; ++i) {
    (void)runtime::block_on(rt, host.session->send_video(frame, 33ms));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(viewer.session->rx_stats_snapshot().pkts, 0u);

  fail_with = "no host";
  ViewerSupervisorEnv e = viewer_supervisor_env(app, [this](std::string_view name) { events.add(name); });
  const ViewerSupervisorEnv test_env = env();
  e.log = test_env.log;
  e.redial = test_env.redial;
  e.start_media = test_env.start_media;
  e.timings = timings();
  e.timings.tick = 100ms;
  e.timings.zombie_quiet = 1500ms;
  e.timings.attempts = 1;
  *app->reconnect_target.lock() = ReconnectByCode{"K7Q2ZP"};
  *app->active_session.lock() = viewer.session;
  auto h = supervise(viewer.session, std::move(e));

  // A heartbeat every 300 ms for more than three times the quiet limit.
  const std::uint64_t texts_before = viewer.session->texts_received();
  for (int i = 0; i < 17; ++i) {
    const std::string heartbeat(kHeartbeatText);
    ASSERT_TRUE(runtime::block_on(rt, host.session->send_text_message(heartbeat)));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(viewer.session->texts_received() - texts_before, 10u);
  EXPECT_FALSE(viewer.session->is_closed());
  EXPECT_TRUE(log.all().empty()) << ::testing::PrintToString(log.all());

  // The heartbeats stop: the open transport with nothing on it is closed as a zombie.
  ASSERT_TRUE(ended(h));
  EXPECT_TRUE(viewer.session->is_closed());
  EXPECT_EQ(log.all().at(0), "[reconnect] video quiet 1s with an open pc - closing the zombie transport");
  EXPECT_EQ(events.all().at(0), "link-lost");
  (void)runtime::block_on(rt, host.session->close_session());
}

TEST_F(Supervision, ASessionThatNeverReceivedVideoIsNeverAZombie) {
  LooseSession first;
  auto h = supervise(connected(first));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(first.session->is_closed());
  EXPECT_TRUE(log.all().empty());
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all().at(0), "link-lost");
}

TEST_F(Supervision, ASessionThatClosesBeforeItsChannelOpensIsADeathToo) {
  LooseSession first(/*channel_open=*/false);
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "link-restored"}));
}

// A real connection pair whose descriptions carry no candidate, so that it never comes up: at the
// connections' bound both sessions close as for a failed transport. The host's page hears that the
// viewer left, the viewer's supervisor reports the link lost, and neither agent stays open.
TEST_F(Supervision, AConnectionThatNeverComesUpEndsBothSessionsAtItsBound) {
  using namespace kelvora::udp_probe;
  rtc::Configuration config;
  config.connect_timeout = 1500ms;
  auto host_pc = rc_net::testing::bare_peer_connection(rt, config);
  auto viewer_pc = rc_net::testing::bare_peer_connection(rt, config);
  (void)rc_net::testing::run(rt, host_pc->create_data_channel("rc", rtc::DataChannelInit{}));
  const auto without_candidates = [](const std::string& sdp) {
    return std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]*\r?\n"), "");
  };
  const std::string offer = rc_net::testing::run(rt, rc_net::testing::complete_offer(host_pc));
  const std::string answer = rc_net::testing::run(rt, rc_net::testing::complete_answer(viewer_pc, without_candidates(offer)));
  const std::vector<UdpSocket> sockets =
      on_ports(udp_sockets_of(getpid()), [&] {
        auto ports = candidate_ports(offer);
        ports.merge(candidate_ports(answer));
        return ports;
      }());
  ASSERT_FALSE(sockets.empty());
  const auto session_of = [](const std::shared_ptr<rtc::PeerConnection>& pc) {
    rc_net::SessionParts parts;
    parts.peer_connection = pc;
    rc_net::register_state_handler(*pc, parts.closed, parts.closed_notify);
    return std::make_shared<rc_net::Session>(std::move(parts));
  };
  auto host = session_of(host_pc);
  auto viewer = session_of(viewer_pc);

  auto host_app = std::make_shared<App>();
  *host_app->active_session.lock() = host;
  Lines host_events;
  runtime::spawn(rt.executor(), tell_page_when_viewer_leaves(host_app, host, [&](std::string_view name, std::string) {
                   host_events.add(name);
                 }));
  fail_with = "no host";
  ViewerSupervisorEnv e = env();
  e.timings.attempts = 1;
  *app->reconnect_target.lock() = ReconnectByCode{"K7Q2ZP"};
  *app->active_session.lock() = viewer;
  auto h = supervise(viewer, std::move(e));
  // Only then the answer: the bound counts from both descriptions on either side.
  rc_net::testing::run(rt, host_pc->set_remote_description(
                               rtc::SessionDescription::parse(without_candidates(answer), rtc::SdpType::answer)));

  EXPECT_TRUE(host_events.wait_for("control-ended", 30s)) << ::testing::PrintToString(host_events.all());
  EXPECT_TRUE(events.wait_for("link-lost", 30s)) << ::testing::PrintToString(events.all());
  EXPECT_EQ(host_pc->connection_state(), rtc::PeerConnectionState::failed);
  EXPECT_EQ(viewer_pc->connection_state(), rtc::PeerConnectionState::failed);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(describe(left_open(getpid(), sockets)), "none");
  runtime::block_on(rt, net_stop(host_app));
}

// `displaced`: an own-device connect the user started is replacing the session, whose host may
// end it before the new one is installed.
TEST_F(Supervision, ADeathThatIsNotTheActiveSessionsOrHasNoTargetEndsSilently) {
  enum class Setup { other_active, slot_empty, no_target, displaced };
  for (Setup setup : {Setup::other_active, Setup::slot_empty, Setup::no_target, Setup::displaced}) {
    SCOPED_TRACE(static_cast<int>(setup));
    LooseSession first, other;
    connected(first);
    if (setup == Setup::other_active) *app->active_session.lock() = other.session;
    if (setup == Setup::slot_empty) app->active_session.lock()->reset();
    if (setup == Setup::no_target) app->reconnect_target.lock()->reset();
    if (setup == Setup::displaced) *app->displaced_session.lock() = first.session;
    auto h = supervise(first.session);
    close_now(rt, first.session);
    ASSERT_TRUE(ended(h));
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(log.all().empty());
    EXPECT_TRUE(attempt_times.empty());
  }
}

TEST_F(Supervision, ChangesDuringTheWaitBeforeAnAttemptEndRedialling) {
  struct Case {
    bool stop;  // the user stopped (the target is emptied); else another session took over
    std::string line;
  };
  for (const Case& c : {Case{true, "[reconnect] cancelled (user stopped)"},
                        Case{false, "[reconnect] a newer session took over - standing down"}}) {
    SCOPED_TRACE(c.line);
    Lines lines, sent;
    auto e = env();
    e.log = [&lines](std::string_view l) { lines.add(l); };
    e.emit = [&sent](std::string_view l) { sent.add(l); };
    e.timings.first_wait = 500ms;
    LooseSession first, other;
    auto h = supervise(connected(first), e);
    close_now(rt, first.session);
    ASSERT_TRUE(lines.wait_for("[reconnect] session died - auto-reconnect engaged"));
    if (c.stop) app->reconnect_target.lock()->reset();
    else *app->active_session.lock() = other.session;
    ASSERT_TRUE(ended(h));
    EXPECT_EQ(lines.all().back(), c.line);
    EXPECT_EQ(sent.all(), std::vector<std::string>{"link-lost"});
    EXPECT_TRUE(attempt_times.empty());
  }
}

TEST_F(Supervision, AStopWhileARedialRunsEndsTheRedialThereAndInstallsNothing) {
  auto entered = std::make_shared<std::promise<void>>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct OnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnDrop() { flag->store(true); }
  };
  custom_redial = [&, entered, abandoned]() -> runtime::Task<runtime::Result<RestoredSession>> {
    OnDrop drop{abandoned};
    entered->set_value();
    // A flow that would not end by itself for a long time.
    co_await runtime::sleep(10min);
    co_return runtime::error("the flow ran to its end");
  };
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_EQ(entered->get_future().wait_for(20s), std::future_status::ready);

  runtime::block_on(rt, net_stop(app));

  ASSERT_TRUE(ended(h));
  EXPECT_TRUE(abandoned->load()) << "the flow was dropped where it was";
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_TRUE(media_started.empty());
  EXPECT_EQ(events.all(), std::vector<std::string>{"link-lost"});
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[reconnect] session died - auto-reconnect engaged",
                                                  "[reconnect] attempt 1", "[reconnect] cancelled (user stopped)"}));
}

// A rendezvous address that accepts connections and never answers; it notes each connection
// and the end of each.
class SilentServer {
 public:
  SilentServer() {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  Lines seen;

 private:
  using tcp = boost::asio::ip::tcp;
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      seen.add("accepted");
      read(std::make_shared<tcp::socket>(std::move(s)));
      accept();
    });
  }
  void read(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<std::array<char, 1024>>();
    socket->async_read_some(boost::asio::buffer(*buffer), [this, socket, buffer](boost::system::error_code ec, std::size_t) {
      if (ec) {
        seen.add("ended");
        return;
      }
      read(socket);
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

TEST_F(Supervision, AStopEndsARedialWhoseServerAcceptsAndStaysSilent) {
  SilentServer server;
  ScopedEnv vars;
  vars.set("RC_SIGNAL_URL", server.url());
  // The program's own redial: the code flow through the rendezvous address.
  ViewerSupervisorEnv e = viewer_supervisor_env(app, [this](std::string_view name) { events.add(name); });
  e.log = [this](std::string_view line) { log.add(line); };
  e.timings = timings();
  LooseSession first;
  auto h = supervise(connected(first), e);
  close_now(rt, first.session);
  ASSERT_TRUE(log.wait_for("[reconnect] attempt 1"));
  ASSERT_TRUE(server.seen.wait_for("accepted"));

  runtime::block_on(rt, net_stop(app));

  ASSERT_TRUE(ended(h));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[reconnect] session died - auto-reconnect engaged",
                                                  "[reconnect] attempt 1", "[reconnect] cancelled (user stopped)"}))
      << "the attempt ends at the stop, not by failing at its opening limit";
  EXPECT_TRUE(server.seen.wait_for("ended")) << "the redial's socket goes with it";
  EXPECT_EQ(events.all(), std::vector<std::string>{"link-lost"});
}

TEST_F(Supervision, AStopRightAfterTheRestoredSessionWasInstalledLeavesNothingBehind) {
  // The stop's first step lands while the restored session is being installed: the supervisor
  // takes it back out and closes it.
  std::shared_ptr<LooseSession> fresh = std::make_shared<LooseSession>();
  custom_redial = [&]() -> runtime::Task<runtime::Result<RestoredSession>> {
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    // Closing the displaced session is the supervisor's first wait after the swap; the target
    // is emptied just before, as a stop racing the install would.
    app->reconnect_target.lock()->reset();
    co_return RestoredSession{fresh->session, std::move(rx), std::nullopt};
  };
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_TRUE(fresh->session->is_closed());
  EXPECT_TRUE(media_started.empty());
  EXPECT_EQ(log.all().back(), "[reconnect] cancelled (user stopped)");
}

TEST_F(Supervision, AFailedMediaStartCountsAsAFailedAttempt) {
  auto e = env();
  e.timings.attempts = 2;
  e.start_media = [](const runtime::Executor&, std::shared_ptr<rc_net::Session>,
                      rc_net::PeerEventReceiver) -> runtime::Result<void> {
    return runtime::error("VP8 decoder init failed: out of memory");
  };
  LooseSession first;
  auto h = supervise(connected(first), e);
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "reconnect-gave-up"}));
  EXPECT_TRUE(log.has("[reconnect] attempt 1 failed: VP8 decoder init failed: out of memory"));
  EXPECT_TRUE(log.has("[reconnect] attempt 2 failed: VP8 decoder init failed: out of memory"));
}

TEST_F(Supervision, ADeviceRedialStoresItsTicketAndKeepAliveHandle) {
  auto [old_stop, old_stopped] = runtime::oneshot<std::monostate>();
  *app->device_ws_stop.lock() = std::move(old_stop);
  *app->last_ticket.lock() = "old-ticket";
  auto fresh = std::make_shared<LooseSession>();
  auto new_stopped = std::make_shared<std::optional<runtime::OneshotReceiver<std::monostate>>>();
  // By value: the restored session's own supervisor may redial after this body has ended.
  custom_redial = [fresh, new_stopped]() -> runtime::Task<runtime::Result<RestoredSession>> {
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    auto [stop, stopped] = runtime::oneshot<std::monostate>();
    new_stopped->emplace(std::move(stopped));
    RestoredSession r{fresh->session, std::move(rx), RestoredSession::Device{std::nullopt, std::move(stop)}};
    co_return std::move(r);
  };
  LooseSession first;
  auto h = supervise(connected(first));
  close_now(rt, first.session);
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"link-lost", "link-restored"}));
  // A connection without a ticket clears the stored one; the old keep-alive's handle was let go.
  EXPECT_FALSE(app->last_ticket.lock()->has_value());
  EXPECT_FALSE(runtime::block_on(rt, old_stopped.recv()).has_value());
  EXPECT_TRUE(app->device_ws_stop.lock()->has_value());
  // The user's stop, not a dead link: closing the restored session by itself would have its
  // supervisor redial the same closed session over and over.
  runtime::block_on(rt, net_stop(app));
  EXPECT_TRUE(fresh->session->is_closed());
}

}  // namespace
