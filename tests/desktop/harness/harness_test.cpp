// The self-test roles against the rendezvous test server, in this process: which role the
// environment chooses, the host role's listen / session / listen-again cycle and its failures,
// and the viewer role's attempts. The pause and the rendezvous waits are shortened; the test
// plays the other side of each session with the code flows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <rc-net/signal/code_flows.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>
#include <runtime/select.h>
#include <runtime/spawn.h>

#include "desktop/app/app_state.h"
#include "desktop/app/harness.h"
#include "desktop/connect/active_session.h"
#include "desktop/viewer/viewer_connect.h"
#include "test_env.h"
#include "viewer/viewer_test_support.h"

using namespace kelvora;
using namespace kelvora::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The role's lines with the time each arrived.
class Recorder {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      times_.push_back(Clock::now());
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  Clock::time_point time_of(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return times_.at(index);
  }
  // Waits until at least `count` lines are there.
  bool wait_count(std::size_t count, std::chrono::milliseconds limit = 60000ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }
  // Waits for the line; its index, or none after the limit.
  std::optional<std::size_t> wait_for(std::string_view line, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 60000ms) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i] == line) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

TEST(HarnessRole, ChosenByTheVariablesWithTheHostFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> autohost, autoview;
    std::optional<HarnessRole> want;
  };
  const std::vector<Case> cases = {
      {"both set: only the host", "HOST1", "VIEW1", HarnessRole{HarnessRoleKind::host, "HOST1"}},
      {"viewer alone, blanks kept", std::nullopt, " VIEW1\t", HarnessRole{HarnessRoleKind::viewer, " VIEW1\t"}},
      {"an empty host code is a host role", "", "VIEW1", HarnessRole{HarnessRoleKind::host, ""}},
      {"an empty viewer code is a viewer role", std::nullopt, "", HarnessRole{HarnessRoleKind::viewer, ""}},
      {"a host code that is not text counts as unset", "\xff\xfe", "VIEW1",
       HarnessRole{HarnessRoleKind::viewer, "VIEW1"}},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"neither as text", "\xc3", "\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.autohost) env.set("RC_AUTOHOST", *c.autohost);
    else env.unset("RC_AUTOHOST");
    if (c.autoview) env.set("RC_AUTOVIEW", *c.autoview);
    else env.unset("RC_AUTOVIEW");
    const std::optional<HarnessRole> got = harness_role();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->code, c.want->code);
  }
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("RC_SIGNAL_URL", server.url()).set("RC_SYNTH_CAPTURE", "text").unset("RC_AUTOHOST").unset("RC_AUTOVIEW");
  }
  // The sessions' peer connections must go while the runtime that owns their timers still runs.
  ~Harness() override {
    runtime::block_on(rt, net_stop(app));
    std::lock_guard lock(mutex);
    host_media.clear();
  }

  HarnessEnv harness_env() {
    HarnessEnv e;
    e.app = app;
    e.log = [this](std::string_view line) { log.add(line); };
    e.pause = 300ms;
    e.start_host_media = [this](const runtime::Executor&, std::shared_ptr<rc_net::Session> session,
                                rc_net::PeerEventReceiver) {
      std::lock_guard lock(mutex);
      host_media.push_back(std::move(session));
    };
    e.supervision = viewer_supervisor_env(app, [this](std::string_view event) { events.add(event); });
    e.supervision.log = [this](std::string_view line) { supervision_log.add(line); };
    e.supervision.timings.tick = 100ms;
    e.supervision.timings.first_wait = 60s;  // the tests watch the link's loss, not the redial
    return e;
  }

  runtime::JoinHandle<void> start(HarnessEnv e) {
    return runtime::spawn_with_handle(rt.executor(), run_harness(std::move(e)));
  }
  runtime::JoinHandle<void> start() { return start(harness_env()); }

  bool ended(runtime::JoinHandle<void>& h, std::chrono::seconds limit = 120s) {
    return runtime::block_on(rt, runtime::timeout(limit, h.join())).has_value();
  }

  // The other side of a session under `code`, run by the test.
  runtime::JoinHandle<runtime::Result<rc_net::MetSession>> viewer_side(const std::string& code) {
    return runtime::spawn_with_handle(rt.executor(), rc_net::view_by_code(server.url(), code));
  }
  runtime::JoinHandle<runtime::Result<rc_net::MetSession>> host_side(const std::string& code) {
    return runtime::spawn_with_handle(rt.executor(), rc_net::host_by_code(server.url(), code));
  }
  std::optional<rc_net::MetSession> met(runtime::JoinHandle<runtime::Result<rc_net::MetSession>>& h) {
    auto r = runtime::block_on(rt, runtime::timeout(120s, h.join()));
    if (!r || !*r || !(**r).ok()) {
      ADD_FAILURE() << "the test's side did not meet: "
                    << (r && *r && !(**r).ok() ? (**r).error() : std::string("timed out or failed"));
      return std::nullopt;
    }
    return std::move(***r);
  }

  std::size_t hellos(std::string_view role, std::string_view code) const {
    const std::string needle = fmt::format(R"(text {{"type":"hello","role":"{}","code":"{}"}})", role, code);
    std::size_t n = 0;
    for (const auto& l : server.lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

  rendezvous_fixture::RendezvousProcess server;
  ScopedEnv env;
  std::shared_ptr<App> app = std::make_shared<App>();
  Recorder log, events, supervision_log;
  std::mutex mutex;
  std::vector<std::shared_ptr<rc_net::Session>> host_media;
  // Last, so that it goes first: the role tasks still running are dropped before what they use.
  runtime::Runtime rt{4};
};

TEST_F(Harness, NoRoleEndsAtOnceWithoutALine) {
  auto h = start();
  ASSERT_TRUE(ended(h, 10s));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(server.lines().empty());
}

TEST_F(Harness, BothSetRunTheHostRoleWhichListensAgainAfterAStop) {
  // The code is logged as read and sent trimmed.
  env.set("RC_AUTOHOST", "  K7Q2ZP\t").set("RC_AUTOVIEW", "VIEWER1");
  auto h = start();
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"K7Q2ZP"})", 30s));
  ASSERT_TRUE(log.wait_count(1));
  EXPECT_EQ(log.lines()[0], "[harness] autohost: sharing under code   K7Q2ZP\t");

  // A stop while the role listens: "cancelled", then listening again after the pause.
  runtime::block_on(rt, net_stop(app));
  auto failed = log.wait_for("[harness] autohost failed: cancelled");
  ASSERT_TRUE(failed);
  auto again = log.wait_for("[harness] autohost: sharing under code   K7Q2ZP\t", *failed + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *failed + 1);
  EXPECT_GE(log.time_of(*again) - log.time_of(*failed), 300ms);
  ASSERT_TRUE(eventually([&] { return hellos("host", "K7Q2ZP") >= 2; }));

  for (const auto& line : log.lines()) EXPECT_EQ(line.find("autoview"), std::string::npos) << line;
  EXPECT_EQ(hellos("viewer", "VIEWER1"), 0u);
}

TEST_F(Harness, TheHostRoleServesASessionThenListensAgainWithoutAPause) {
  env.set("RC_AUTOHOST", "K7Q2ZP");
  auto e = harness_env();
  e.pause = 60s;  // were there a pause after a session, the next line would come much later
  auto h = start(std::move(e));
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"K7Q2ZP"})", 30s));

  auto viewer = viewer_side("K7Q2ZP");
  auto connected = log.wait_for("[harness] autohost: viewer connected");
  ASSERT_TRUE(connected);
  std::optional<rc_net::MetSession> other = met(viewer);
  ASSERT_TRUE(other);
  auto active = current_session(*app);
  ASSERT_NE(active, nullptr);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(host_media.size(), 1u);
    EXPECT_EQ(host_media[0], active);  // the media run for the session that was made active
  }

  // A stop during the session: the session closes, the end is reported, listening resumes at once.
  runtime::block_on(rt, net_stop(app));
  auto ended_line = log.wait_for("[harness] autohost: session ended - re-listening", *connected + 1, 30000ms);
  ASSERT_TRUE(ended_line);
  auto again = log.wait_for("[harness] autohost: sharing under code K7Q2ZP", *ended_line + 1, 20000ms);
  ASSERT_TRUE(again);
  EXPECT_TRUE(active->is_closed());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[harness] autohost: sharing under code K7Q2ZP",
                                                   "[harness] autohost: viewer connected",
                                                   "[harness] autohost: session ended - re-listening",
                                                   "[harness] autohost: sharing under code K7Q2ZP"}));
  ASSERT_TRUE(eventually([&] { return hellos("host", "K7Q2ZP") == 2; }));
  (void)runtime::block_on(rt, other->session->close_session());
}

// A start that fails is tried again only after the longer pause of a failed start, so a desktop
// whose screen sharing always fails is not asked again and again.
TEST_F(Harness, AHostThatCannotCaptureFailsEveryPassAndNeverReachesTheServer) {
  env.set("RC_AUTOHOST", "K7Q2ZP").unset("RC_SYNTH_CAPTURE").set("DISPLAY", "").unset("WAYLAND_DISPLAY");
  HarnessEnv e = harness_env();
  e.start_pause = 700ms;  // above the 300 ms pause after other failures
  auto h = start(std::move(e));
  ASSERT_TRUE(log.wait_count(6));
  const auto lines = log.lines();
  for (std::size_t i = 0; i + 1 < 6; i += 2) {
    EXPECT_EQ(lines[i], "[harness] autohost: sharing under code K7Q2ZP");
    EXPECT_EQ(lines[i + 1].rfind("[harness] autohost failed: Screen capture isn't available", 0), 0u) << lines[i + 1];
    if (i + 2 < 6) {
      EXPECT_GE(log.time_of(i + 2) - log.time_of(i + 1), 700ms);
    }
  }
  EXPECT_EQ(hellos("host", "K7Q2ZP"), 0u);
}

TEST_F(Harness, AViewerCodeNobodyServesGivesFifteenAttemptsThenSilence) {
  env.set("RC_AUTOVIEW", " NOHOST ");
  auto e = harness_env();
  e.rendezvous_wait = 200ms;
  e.pause = 100ms;
  auto h = start(std::move(e));
  ASSERT_TRUE(ended(h));
  std::vector<std::string> want;
  for (int n = 1; n <= 15; ++n) {
    want.push_back(fmt::format("[harness] autoview: connecting to code  NOHOST  (attempt {})", n));
    want.push_back("[harness] autoview failed: timed out waiting for the host's offer");
  }
  EXPECT_EQ(log.lines(), want);
  for (std::size_t i = 1; i + 1 < want.size(); i += 2) EXPECT_GE(log.time_of(i + 1) - log.time_of(i), 100ms);
  // The task is gone: nothing more comes, and nothing was left behind.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.lines().size(), want.size());
  EXPECT_EQ(hellos("viewer", "NOHOST"), 15u);
  EXPECT_EQ(current_session(*app), nullptr);
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());
}

TEST_F(Harness, TheViewerRoleConnectsStoresTheTrimmedCodeAndLeavesTheLinkToItsSupervisor) {
  env.set("RC_AUTOVIEW", "\tK7Q2ZP ");
  auto host = host_side("K7Q2ZP");
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"K7Q2ZP"})", 30s));
  auto h = start();
  ASSERT_TRUE(ended(h));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[harness] autoview: connecting to code \tK7Q2ZP  (attempt 1)",
                                                   "[harness] autoview: connected"}));
  {
    auto target = app->reconnect_target.lock();
    ASSERT_TRUE(target->has_value());
    EXPECT_EQ(std::get<ReconnectByCode>(**target).code, "K7Q2ZP");
  }
  auto viewer = current_session(*app);
  ASSERT_NE(viewer, nullptr);
  std::optional<rc_net::MetSession> other = met(host);
  ASSERT_TRUE(other);

  // The supervisor watches the session: the host going away is a lost link.
  (void)runtime::block_on(rt, other->session->close_session());
  ASSERT_TRUE(events.wait_for("link-lost", 0, 90000ms));
  EXPECT_TRUE(supervision_log.wait_for("[reconnect] session died - auto-reconnect engaged"));
  runtime::block_on(rt, net_stop(app));
}

}  // namespace
