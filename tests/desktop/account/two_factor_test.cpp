// Two-factor enrolment and verification, and the device list, against the fake account server.
#include <desktop/account/two_factor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <desktop/app/prefs.h>

#include "account_test_support.h"
#include "capture_test_run.h"
#include "host/shared_log.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

class TwoFactorTest : public testing::AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    testing::use_app_data(env, tmp.path());
    env.set("USER", "alice").unset("USERNAME").set("RC_SYNTH_CAPTURE", "text");
    // Tests start with the Google sign-in done but no server session, which is the state in which
    // a code may be submitted.
    app->auth.lock()->id_token = "g-id-token";
  }
  // A successful submit can leave the presence loop running on the fixture's executor, so it is
  // stopped before the members it uses are destroyed.
  void TearDown() override { run(presence_stop(app)); }

  TwoFactorOptions options() {
    TwoFactorOptions o;
    o.log = testing::shared_log(log);
    o.stores.open_entry = [] { return std::shared_ptr<SecretEntry>(); };  // no keyring: the file only
    // The presence loop (it finds no rendezvous server here) logs apart from the command.
    o.presence.log = testing::shared_log(presence_log);
    o.presence.supervisor.executor = rt.executor();
    o.presence.supervisor.log = testing::shared_log(presence_log);
    return o;
  }
  // Runs the whole verification to its end, so the log, the token file and the app state can be
  // checked as soon as it returns.
  runtime::Result<AuthStatus> submit(std::string code) { return run(auth_submit_totp(app, std::move(code), options())); }
  std::vector<std::string> lines() { return log->copy(); }
  // Request paths in order of arrival, which lets a test prove that a later step was never sent.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  std::filesystem::path token_file() const { return tmp.path() / "Kelvora" / "device.token"; }

  testing::TempDir tmp;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::shared_ptr<testing::LogLines> presence_log = std::make_shared<testing::LogLines>();
};

TEST_F(TwoFactorTest, ACodeAcceptedKeepsTheSessionEnrolsTheDeviceAndStoresItsToken) {
  // The blanks around the code are deliberate: the request body checked below must carry the bare
  // 123456.
  auto status = submit(" 123456\n");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(auth_status_json(*status),
            R"({"signed_in":true,"email":"alice@example.com","enrolled":true,"has_session":true,"advertising":false})");
  EXPECT_EQ(server.bodies_for("/auth/totp"), std::vector<std::string>{R"({"code":"123456","id_token":"g-id-token"})"});
  // The device name is built from the USER value set in SetUp, and the session is the one the code
  // verification has just returned, so enrolment has to come second.
  EXPECT_EQ(server.bodies_for("/auth/device-enroll"),
            std::vector<std::string>{R"({"name":"alice's PC","session":"sess-1"})"});
  {
    auto auth = app->auth.lock();
    EXPECT_EQ(auth->session, std::optional<std::string>("sess-1"));
    EXPECT_EQ(auth->id_token, std::optional<std::string>("g-id-token"));
    EXPECT_FALSE(auth->device_id) << "the replies' identifiers are not kept";
  }
  EXPECT_EQ(testing::read_file(token_file()), "devtok-1");
  EXPECT_EQ(lines(), std::vector<std::string>{"[auth] device enrolled — this device stays signed in"});
}

// Once the code is accepted, the later steps can only change what is logged. A refused enrolment,
// a token that could not be stored and an automatic start of advertising all still return a
// successful status.
TEST_F(TwoFactorTest, EachOutcomeAfterTheCodeIsLoggedAndTheCommandStillSucceeds) {
  struct Case {
    const char* name;
    std::optional<account_fixture::HttpResponse> enroll_reply;
    bool store_fails;
    bool auto_available;
    std::vector<std::string> expected;
  } cases[] = {
      {"enrolment refused", reply(403, R"({"error":"device limit reached"})"), false, false,
       {"[auth] device enrol failed (device limit reached) — sign-in won't survive a restart"}},
      {"no store took the token", std::nullopt, true, false,
       {"[auth] device token issued but NOT persisted (no keyring, no writable config dir) — sign-in won't survive a "
        "restart"}},
      {"made available", std::nullopt, false, true,
       {"[auth] device enrolled — this device stays signed in", "[auth] auto-available: now advertising for control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->lines.clear();
    // An earlier case may have started advertising, and the check of the advertising flag needs
    // each case to start with it off.
    run(presence_stop(app));
    if (c.enroll_reply) server.script("/auth/device-enroll", *c.enroll_reply);
    // The preferences are read back from disk by the command, so the case saves them there;
    // nothing is handed over through the options.
    Prefs prefs;
    prefs.auto_available = c.auto_available;
    ASSERT_TRUE(save_prefs(prefs));
    std::filesystem::remove(token_file());
    // With the keyring entry already empty in options(), blocking the file as well leaves no store
    // that could take the token.
    if (c.store_fails) std::filesystem::create_directories(token_file());  // a folder where the file goes

    auto status = submit("123456");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->has_session);
    // This holds even for the refused enrolment: the flag follows the accepted code, not the
    // device token.
    EXPECT_TRUE(status->enrolled);
    EXPECT_EQ(status->advertising, c.auto_available);
    const auto got = lines();
    // Only the leading lines are compared, so further lines after the expected ones do not matter.
    // The min keeps the range inside the vector; if too few lines were logged, the lengths differ
    // and the check fails.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min(got.size(), c.expected.size())), c.expected);
    if (c.store_fails) std::filesystem::remove_all(token_file());
  }
}

TEST_F(TwoFactorTest, ARefusedCodeOrAMissingGoogleSignInChangesNothing) {
  server.script("/auth/totp", reply(401, R"({"error":"invalid 2FA code"})"));
  auto refused = submit("000000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid 2FA code");
  // The single path shows that the flow stops at the refused code and never goes on to device
  // enrolment.
  EXPECT_EQ(paths(), std::vector<std::string>{"/auth/totp"}) << "no enrolment after a refusal";
  EXPECT_FALSE(app->auth.lock()->session);
  EXPECT_TRUE(lines().empty());

  // A restored session alone is no Google sign-in.
  {
    auto auth = app->auth.lock();
    auth->id_token.reset();
    auth->session = "restored";
  }
  EXPECT_EQ(submit("123456").error(), "not signed in");
  EXPECT_EQ(run(auth_begin_enroll(app)).error(), "not signed in");
  // The count is still the one request from the refused code, so both calls were turned down
  // locally, before anything was sent.
  EXPECT_EQ(paths().size(), 1u);
}

// The sign-out is placed once during the code check and once during device enrolment. In the
// second round the code has already been accepted, so the session and the late token must both be
// discarded.
TEST_F(TwoFactorTest, ASignOutWhileTheServerAnswersIsNotUndoneByTheVerification) {
  // The sign-out's own part of the state: everything emptied and the epoch advanced.
  auto sign_out = [&] {
    auto auth = app->auth.lock();
    // The epoch is read before the assignment because that resets the whole state, counter
    // included. Carrying it on as epoch + 1 keeps the value from ever returning to one that a
    // running verification has already seen.
    const std::uint64_t epoch = auth->sign_in_epoch;
    *auth = AuthState{};
    auth->sign_in_epoch = epoch + 1;
  };
  for (const char* slow : {"/auth/totp", "/auth/device-enroll"}) {
    SCOPED_TRACE(slow);
    // The previous round's sign-out emptied the state, so the Google token is put back; without it
    // submit would stop at "not signed in".
    app->auth.lock()->id_token = "g-id-token";
    auto delayed = reply(200, std::string(slow) == "/auth/totp"
                                  ? R"({"session":"sess-1","email":"alice@example.com","expires_in":3600})"
                                  : R"({"id":"dev-1","device_token":"devtok-late"})");
    // The reply takes 1500 ms and the sign-out happens after about 500 ms, so it falls roughly one
    // second before the answer, while the command is waiting.
    delayed.delay = 1500ms;
    server.script(slow, delayed);
    std::thread signing_out([&] {
      std::this_thread::sleep_for(500ms);
      sign_out();
    });
    auto status = submit("123456");
    // The join comes before the first ASSERT, since a failed ASSERT returns from the test and
    // destroying a thread that is still joinable would end the process.
    signing_out.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "signed out while the code was being verified");
    EXPECT_FALSE(app->auth.lock()->session) << "still signed out";
    EXPECT_FALSE(std::filesystem::exists(token_file())) << "no token left behind";
  }
}

TEST_F(TwoFactorTest, TheEnrolmentKeyIsPassedOnAsItsTwoMembers) {
  // The additional member "x" must not appear in the JSON passed on, which is built from the two
  // known members only.
  server.script("/auth/enroll", reply(200, R"({"otpauth_url":"otpauth://totp/K:a?secret=AB","secret_base32":"AB","x":1})"));
  auto enroll = run(auth_begin_enroll(app));
  ASSERT_TRUE(enroll) << enroll.error();
  EXPECT_EQ(enroll_resp_json(*enroll), R"({"otpauth_url":"otpauth://totp/K:a?secret=AB","secret_base32":"AB"})");
  EXPECT_EQ(server.bodies_for("/auth/enroll"), std::vector<std::string>{R"({"id_token":"g-id-token"})"});
}

TEST_F(TwoFactorTest, TheDeviceListLeavesOutThisDeviceOnly) {
  // The fixture has a Google token but no session, and that is not enough here; the empty request
  // list shows that the server was not asked.
  EXPECT_EQ(run(list_my_devices(app)).error(), "sign in and complete 2FA first");
  EXPECT_TRUE(server.requests().empty());

  // "dev-1" and "DEV-1" differ only in case, so the list proves that ids are compared exactly. Two
  // entries have no "paired" member, which must come out as false.
  const std::string listed =
      R"({"devices":[{"device_id":"dev-1","name":"this one","paired":true},{"device_id":"DEV-1","name":"other case"},)"
      R"({"device_id":"dev-2","name":"Office","paired":false}]})";
  struct Case {
    std::optional<std::string> own_id;
    std::string expected;
  } cases[] = {
      {"dev-1",
       R"([{"device_id":"DEV-1","name":"other case","paired":false},{"device_id":"dev-2","name":"Office","paired":false}])"},
      {std::nullopt,
       R"([{"device_id":"dev-1","name":"this one","paired":true},{"device_id":"DEV-1","name":"other case","paired":false},)"
       R"({"device_id":"dev-2","name":"Office","paired":false}])"},
  };
  app->auth.lock()->session = "sess-9";
  for (const auto& c : cases) {
    // With no known id of its own, the app cannot tell which entry is this device, so the second
    // case expects all three entries.
    app->auth.lock()->device_id = c.own_id;
    server.script("/auth/devices", reply(200, listed));
    auto devices = run(list_my_devices(app));
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(device_list_json(*devices), c.expected);
  }
  // Only the session is sent. This device's own id stays local, so leaving it out of the list is
  // done on this side.
  EXPECT_EQ(server.bodies_for("/auth/devices").back(), R"({"session":"sess-9"})");

  // When the only entry is this device, the result is an empty JSON array and not an error.
  server.script("/auth/devices", reply(200, R"({"devices":[{"device_id":"dev-1","name":"this one"}]})"));
  app->auth.lock()->device_id = "dev-1";
  auto only_this = run(list_my_devices(app));
  ASSERT_TRUE(only_this);
  EXPECT_EQ(device_list_json(*only_this), "[]");
}

}  // namespace
}  // namespace kelvora
