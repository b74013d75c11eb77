// The session keeper and sign-out against the fake account server.
#include <desktop/account/session_keeper.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <desktop/app/prefs.h>
#include <runtime/spawn.h>

#include "account_test_support.h"
#include "capture_test_run.h"
#include "host/shared_log.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// Gives each test an app, a fake account server and a temporary data folder that already holds the
// device token "devtok-1". The tests run the keeper's tasks directly and read the results from the
// app, the log lines, the page events and the server's request list.
class KeeperTest : public testing::AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    testing::use_app_data(env, tmp.path());
    // RC_AUTOVIEW would make the keeper skip its work, so a value from the surrounding environment
    // must not reach the tests.
    env.set("USER", "alice").unset("USERNAME").set("RC_SYNTH_CAPTURE", "text").unset("RC_AUTOHOST").unset("RC_AUTOVIEW");
    ASSERT_TRUE(write_device_token_file("devtok-1"));
  }
  // A test may leave presence advertising; it is stopped while the runtime and the app still
  // exist.
  void TearDown() override { run(presence_stop(app)); }

  KeeperOptions keeper() {
    KeeperOptions o;
    // The log lines still say seconds, but a unit is 5 ms here, so a wait of "60s" takes 300 ms.
    o.restore_unit = 5ms;
    o.stores.open_entry = [] { return std::shared_ptr<SecretEntry>(); };  // the file alone
    o.log = testing::shared_log(log);
    // Presence writes to a log of its own, so lines() holds just the keeper's lines and can be
    // compared as a whole.
    o.presence.log = testing::shared_log(presence_log);
    o.presence.supervisor.log = testing::shared_log(presence_log);
    o.presence.supervisor.executor = rt.executor();
    // Events can arrive from a runtime thread, so the list is guarded here and in events_copy().
    o.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(event) + " " + payload);
    };
    return o;
  }
  SignOutOptions sign_out() {
    SignOutOptions o;
    // As in keeper(), there is no secret entry, so the token file is the one store, and
    // token_kept() can judge by that file alone.
    o.stores.open_entry = [] { return std::shared_ptr<SecretEntry>(); };
    return o;
  }
  bool token_kept() const { return std::filesystem::exists(tmp.path() / "Kelvora" / "device.token"); }
  std::vector<std::string> lines() { return log->copy(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> events_copy() {
    std::lock_guard lock(mutex);
    return events;
  }

  testing::TempDir tmp;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::shared_ptr<testing::LogLines> presence_log = std::make_shared<testing::LogLines>();
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(KeeperTest, RestoresTheSessionFromTheDeviceTokenAndTellsThePage) {
  run(restore_session(*app, keeper()));
  EXPECT_EQ(server.bodies_for("/auth/device-session"), std::vector<std::string>{R"({"device_token":"devtok-1"})"});
  {
    // The block gives the auth lock back before the next steps work on the same app.
    auto auth = app->auth.lock();
    EXPECT_EQ(auth->session, std::optional<std::string>("sess-2"));
    EXPECT_EQ(auth->device_id, std::optional<std::string>("dev-1"));
    EXPECT_EQ(auth->email, "alice@example.com");
    EXPECT_TRUE(auth->enrolled);
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"[auth] session restored from device token (alice@example.com)"});
  EXPECT_EQ(events_copy(),
            std::vector<std::string>{
                R"(auth-restored {"signed_in":true,"email":"alice@example.com","enrolled":true,"has_session":true,"advertising":false})"});

  // With auto_available on, the start-up availability follows and tells the page again.
  Prefs prefs;
  // The preference is saved only now, so the restore above ran without it and its event says
  // "advertising":false.
  prefs.auto_available = true;
  ASSERT_TRUE(save_prefs(prefs));
  run(startup_availability(app, keeper()));
  EXPECT_EQ(lines().back(), "[auth] auto-available: now advertising for control");
  EXPECT_NE(events_copy().back().find(R"("advertising":true)"), std::string::npos);
}

// Eight failures and then the standard answer make nine log lines. The waits add up to
// 2+4+8+16+32+60+60+60 = 242 units, about 1.2 s. The second half gives the two kinds of rejection
// that clear the token.
TEST_F(KeeperTest, AFailedRestoreIsRetriedWithGrowingWaitsAndOnlyARejectionClearsTheToken) {
  for (int i = 0; i < 7; ++i) server.script("/auth/device-session", reply(503, ""));
  // The text contains "401" but the status is 500: digits in a message must not be taken for a
  // rejection. With a text in the reply, the log shows that text instead of the status line.
  server.script("/auth/device-session", reply(500, R"({"error":"quota 401 reached"})"));
  run(restore_session(*app, keeper()));
  const auto got = lines();
  ASSERT_EQ(got.size(), 9u);
  // The wait starts at 2 and doubles; 64 would follow 32, but the cap makes it 60.
  const char* waits[] = {"2", "4", "8", "16", "32", "60", "60"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(got[i], fmt::format("[auth] session restore deferred (retry in {}s): HTTP 503 Service Unavailable", waits[i]));
  EXPECT_EQ(got[7], "[auth] session restore deferred (retry in 60s): quota 401 reached");
  EXPECT_EQ(got[8], "[auth] session restored from device token (alice@example.com)");
  EXPECT_TRUE(token_kept());

  struct Case {
    const char* name;
    // A bare 401 is a rejection by its status. The 403 comes with the text of a rejection.
    account_fixture::HttpResponse refusal;
  } rejections[] = {
      {"401 without a text", reply(401, "")},
      {"the server's rejection", reply(403, R"({"error":"invalid Google token"})")},
  };
  for (const auto& c : rejections) {
    SCOPED_TRACE(c.name);
    log->lines.clear();
    // The case before this one ended with the token deleted, so each case writes it again and
    // starts from an empty AuthState.
    ASSERT_TRUE(write_device_token_file("devtok-1"));
    *app->auth.lock() = AuthState{};
    server.script("/auth/device-session", c.refusal);
    run(restore_session(*app, keeper()));
    // A single line shows that a rejection is final: no retry is logged after it.
    EXPECT_EQ(lines(), std::vector<std::string>{"[auth] device token rejected — revoked or server reset; clearing it"});
    EXPECT_FALSE(token_kept());
    EXPECT_FALSE(app->auth.lock()->session);
  }
}

// Port 4019 contains the digits 401 and can turn up in the connection error. A restore that
// searched the error text for "401" would delete a good token just because the network was down.
TEST_F(KeeperTest, AnUnreachableServerWhoseAddressHoldsTheDigitsDoesNotWipeTheToken) {
  env.set("RC_SIGNAL_URL", "ws://127.0.0.1:4019/ws");  // nothing listens there
  const KeeperOptions options = keeper();  // outlives the task, which refers to it
  // With no server to reach, the restore would go on retrying, so it runs as a task of its own
  // while the test watches the log.
  auto restore = runtime::spawn_with_handle(rt.executor(), restore_session(*app, options));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(lines().empty());
  // rfind with position 0 tests for a prefix; what follows it is the network error, whose wording
  // can differ between systems.
  EXPECT_EQ(lines()[0].rfind("[auth] session restore deferred (retry in 2s): cannot reach the sign-in server: ", 0), 0u)
      << lines()[0];
  EXPECT_TRUE(token_kept());
  std::filesystem::remove(tmp.path() / "Kelvora" / "device.token");  // the next attempt finds none and ends
  // The join returns only once the restore has ended, which shows that a missing token stops the
  // retries.
  EXPECT_TRUE(runtime::block_on(rt, restore.join()));
}

// Three renewals in a row: the first starts presence and tells the page, the second finds it
// running and adds no event, and the third is refused.
TEST_F(KeeperTest, ARenewalStartsAdvertisingAgainWhenThePreferenceAsks) {
  app->auth.lock()->session = "old";
  Prefs prefs;
  prefs.auto_available = true;
  ASSERT_TRUE(save_prefs(prefs));
  run(renew_session(app, keeper()));
  EXPECT_EQ(app->auth.lock()->session, std::optional<std::string>("sess-2"));
  EXPECT_FALSE(app->auth.lock()->enrolled) << "a renewal leaves the enrolled flag alone";
  EXPECT_EQ(lines(), (std::vector<std::string>{"[auth] session renewed", "[auth] auto-available: re-advertising after renew"}));
  ASSERT_EQ(events_copy().size(), 1u);
  EXPECT_NE(events_copy()[0].find(R"("advertising":true)"), std::string::npos);

  // Still advertising at the next renewal: nothing to start, nothing told.
  run(renew_session(app, keeper()));
  EXPECT_EQ(events_copy().size(), 1u);

  // The same bare 401 makes a restore clear the token. A renewal only logs it and keeps both the
  // token and the session it had.
  server.script("/auth/device-session", reply(401, ""));
  run(renew_session(app, keeper()));
  EXPECT_EQ(lines().back(), "[auth] session renew failed: HTTP 401 Unauthorized");
  EXPECT_TRUE(token_kept()) << "a renewal never clears the token";
  EXPECT_EQ(app->auth.lock()->session, std::optional<std::string>("sess-2"));
}

// The token file is there, so without the role a restore would send a request; the empty request
// list shows that it was skipped. run() returning shows that the keeper ends and does not wait for
// a renewal.
TEST_F(KeeperTest, TheSelfTestRolesSkipTheKeeper) {
  env.set("RC_AUTOVIEW", "");
  run(session_keeper(app, keeper()));
  EXPECT_EQ(lines(), std::vector<std::string>{"[harness] harness role: skipping session restore + presence"});
  EXPECT_TRUE(server.requests().empty());
}

// The reply is held back for 1000 ms and the sign-out begins after about 300 ms, so it falls while
// the request is under way. When "sess-late" arrives the app is already signed out, and storing it
// would sign the device in again.
TEST_F(KeeperTest, ASignOutDuringARenewalKeepsTheDeviceSignedOut) {
  app->auth.lock()->session = "old";
  auto slow = reply(200, R"({"session":"sess-late","email":"alice@example.com","expires_in":3600})");
  slow.delay = 1000ms;
  server.script("/auth/device-session", slow);
  const KeeperOptions options = keeper();  // outlives the task, which refers to it
  auto renewal = runtime::spawn_with_handle(rt.executor(), renew_session(app, options));
  std::this_thread::sleep_for(300ms);
  run(auth_sign_out(app, sign_out()));
  // Waits until the late reply has been dealt with; a check made earlier would pass without
  // testing anything.
  EXPECT_TRUE(runtime::block_on(rt, renewal.join()));
  EXPECT_FALSE(app->auth.lock()->session) << "the late reply was not kept";
}

// With an identifier the device is revoked directly; if that is refused or there is no identifier,
// the list is fetched and the entries with this device's name are revoked in list order. The name
// must match exactly: "Alice's PC " with its capital and trailing space is left alone, so only
// dev-9 is revoked. Without a session or a token nothing is sent, yet the local state is emptied
// all the same.
TEST_F(KeeperTest, SignOutRevokesThisDeviceAndEmptiesEverything) {
  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<std::string> device_id;
    bool token;
    // Replies for the revoke requests in order. Once they are used up, the server gives its
    // standard answer, so {reply(500, "")} refuses the first revoke only.
    std::vector<account_fixture::HttpResponse> revoke_replies;
    // Without a value the server gives its standard list, from which the case without an
    // identifier revokes dev-1.
    std::optional<account_fixture::HttpResponse> list;
    std::vector<std::string> expected;  // path and body of each request
  } cases[] = {
      {"revoked by its identifier", "s", "dev-1", true, {}, std::nullopt,
       {R"(/auth/trusted-revoke {"id":"dev-1","session":"s"})"}},
      {"the identifier refused, then by name", "s", "dev-1", true, {reply(500, "")},
       reply(200, R"({"devices":[{"id":"x","name":"Office"},{"id":"dev-9","name":"alice's PC"},)"
                  R"({"id":"y","name":"Alice's PC "}]})"),
       {R"(/auth/trusted-revoke {"id":"dev-1","session":"s"})", R"(/auth/trusted-list {"session":"s"})",
        R"(/auth/trusted-revoke {"id":"dev-9","session":"s"})"}},
      {"no identifier: the list first", "s", std::nullopt, true, {}, std::nullopt,
       {R"(/auth/trusted-list {"session":"s"})", R"(/auth/trusted-revoke {"id":"dev-1","session":"s"})"}},
      {"two of three carry the name: both revoked in list order", "s", std::nullopt, true, {},
       reply(200, R"({"devices":[{"id":"b","name":"alice's PC"},{"id":"x","name":"Office"},)"
                  R"({"id":"a","name":"alice's PC"}]})"),
       {R"(/auth/trusted-list {"session":"s"})", R"(/auth/trusted-revoke {"id":"b","session":"s"})",
        R"(/auth/trusted-revoke {"id":"a","session":"s"})"}},
      {"a refused revoke by name goes on with the next entry", "s", std::nullopt, true, {reply(503, "")},
       reply(200, R"({"devices":[{"id":"b","name":"alice's PC"},{"id":"a","name":"alice's PC"}]})"),
       {R"(/auth/trusted-list {"session":"s"})", R"(/auth/trusted-revoke {"id":"b","session":"s"})",
        R"(/auth/trusted-revoke {"id":"a","session":"s"})"}},
      {"the list refused: nothing more", "s", std::nullopt, true, {}, reply(500, ""),
       {R"(/auth/trusted-list {"session":"s"})"}},
      {"no session", std::nullopt, "dev-1", true, {}, std::nullopt, {}},
      {"no token", "s", "dev-1", false, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list and no scripted replies left
    // over. Its address is its own, so the variable is set anew each time.
    account_fixture::FakeAccountServer fresh;
    env.set("RC_SIGNAL_URL", fresh.signal_url());
    for (const auto& r : c.revoke_replies) fresh.script("/auth/trusted-revoke", r);
    if (c.list) fresh.script("/auth/trusted-list", *c.list);
    // SetUp wrote a token, so the case without one has to make sure that the file is gone.
    if (c.token) ASSERT_TRUE(write_device_token_file("devtok-1"));
    else std::filesystem::remove(tmp.path() / "Kelvora" / "device.token");
    {
      // The lock is released at the end of this block, before the sign-out works on the same
      // state.
      auto auth = app->auth.lock();
      *auth = AuthState{};
      auth->session = c.session;
      auth->device_id = c.device_id;
      auth->id_token = "g";
      auth->email = "alice@example.com";
      auth->enrolled = true;
    }
    *app->last_ticket.lock() = "tk";
    // The test keeps the receiving end and so takes the place of a running presence loop. With
    // room for 8 commands, a command can wait there until the test reads it after the sign-out.
    auto [tx, rx] = runtime::channel<PresenceCommand>(8);
    *app->presence_tx.lock() = std::move(tx);

    run(auth_sign_out(app, sign_out()));

    std::vector<std::string> sent;
    // Path and body are joined so that one comparison covers the number, the order and the content
    // of the requests.
    for (const auto& r : fresh.requests()) sent.push_back(r.path + " " + r.body);
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(auth_status_json(auth_snapshot(*app)),
              R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
    // The status JSON does not show the device identifier or the ticket, so both are checked on
    // their own.
    EXPECT_FALSE(app->auth.lock()->device_id);
    EXPECT_FALSE(app->last_ticket.lock()->has_value());
    EXPECT_FALSE(token_kept());
    // The sign-out must also tell presence to stop, or the device would stay available after its
    // account was gone from it.
    auto stop = runtime::block_on(rt, rx.recv());
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<PresenceStop>(*stop));
  }
}

}  // namespace
}  // namespace kelvora
