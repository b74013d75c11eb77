// The account, presence and own-device commands reach their bodies through the dispatcher,
// with the bridge's own error for a refused argument.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "account_test_support.h"
#include "desktop/startup/dispatcher.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using shell::Reply;

// Fixture that sends commands through a real Dispatcher and turns each reply into one string the
// tests can compare.
class AccountCommands : public testing::AccountServerTest {
 protected:
  void SetUp() override {
    // The base step points RC_SIGNAL_URL at the fake server, so it has to come before any command
    // runs.
    AccountServerTest::SetUp();
    testing::use_app_data(env, tmp.path());
    env.set("RC_SYNTH_CAPTURE", "text");
  }

  // Invokes the command the way the shell does and waits for its answer.
  std::string invoke(const std::string& name, nlohmann::json args) {
    // Shared with the responder, because invoke returns after a timeout while a late reply may
    // still lock this mutex and write here.
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Reply> reply;
    };
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv{name, std::move(args), false, "main",
                          shell::Responder(name, [answer](Reply r) {
                            std::lock_guard lock(answer->m);
                            answer->reply = std::move(r);
                            answer->cv.notify_all();
                          }),
                          {}};
    EXPECT_TRUE(dispatch(inv)) << name;
    // From here inv itself no longer holds a responder that refers to answer.
    inv.responder = shell::Responder("", [](Reply) {});
    std::unique_lock lock(answer->m);
    // The predicate covers a reply that came before the wait began; 60s is only the upper bound
    // for a command that never answers.
    EXPECT_TRUE(answer->cv.wait_for(lock, 60s, [&] { return answer->reply.has_value(); })) << name;
    if (!answer->reply) return "(no answer)";
    return (answer->reply->kind == Reply::Kind::error ? "error: " : "") + answer->reply->text;
  }

  testing::TempDir tmp;
  std::shared_ptr<App> app = std::make_shared<App>();
  // Built from app and the base fixture's rt, so app must stay declared above it.
  Dispatcher dispatch{app, nullptr, rt.executor()};
};

TEST_F(AccountCommands, EachCommandAnswersWithItsBodysResultOrTheBridgesArgumentError) {
  // For auth_submit_totp and code this gives "error: invalid args `code` for command
  // `auth_submit_totp`: command auth_submit_totp missing required key code".
  const auto missing = [](const std::string& command, const std::string& key) {
    return "error: invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
  };
  const nlohmann::json none = nlohmann::json::object();
  // An empty totp counts as present: connect_my_device_begin with "" passes the argument check and
  // stops at the sign-in check, while leaving the key out gives the argument error.
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {"auth_begin_enroll", none, "error: not signed in"},
      {"auth_submit_totp", none, missing("auth_submit_totp", "code")},
      {"auth_submit_totp", {{"code", "123456"}}, "error: not signed in"},
      {"list_my_devices", none, "error: sign in and complete 2FA first"},
      {"presence_start", none, "error: sign in and complete 2FA first"},
      {"presence_stop", none, "null"},
      {"consent_respond", {{"allow", true}}, missing("consent_respond", "requestId")},
      {"consent_respond", {{"requestId", "r-1"}, {"allow", true}}, "null"},
      {"connect_my_device_begin", {{"target", "dev-1"}}, missing("connect_my_device_begin", "totp")},
      {"connect_my_device_begin", {{"target", "dev-1"}, {"totp", ""}}, "error: sign in and complete 2FA first"},
      {"connect_my_device", {{"target", "dev-1"}, {"totp", ""}}, missing("connect_my_device", "frames")},
      {"connect_my_device", {{"target", "dev-1"}, {"totp", ""}, {"frames", "__CHANNEL__:7"}},
       "error: sign in and complete 2FA first"},
      {"connect_my_device_answer", {{"sdp", "v=0"}}, "error: no device connect in progress"},
      {"redial_my_device", none, "error: no reconnect target (disconnected on purpose?)"},
      {"auth_sign_out", none, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  // This includes the rows that answer null: presence_stop, consent_respond and auth_sign_out
  // finish without a request when nobody is signed in.
  EXPECT_TRUE(server.requests().empty()) << "nothing reached the account server";

  // Signed in: the device list comes back as the page reads it.
  app->auth.lock()->session = "sess-1";
  // Each lock() result is a temporary that ends with its statement, so the state is not held
  // locked while the command below runs.
  app->auth.lock()->device_id = "dev-1";
  EXPECT_EQ(invoke("list_my_devices", none), R"([{"device_id":"dev-2","name":"Office","paired":false}])");
}

}  // namespace
}  // namespace kelvora
