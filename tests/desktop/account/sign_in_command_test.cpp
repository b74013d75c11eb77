// The page's "auth_sign_in" reaches the Google sign-in through the command dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "account_fixture/fake_oauth.h"
#include "account_test_support.h"
#include "desktop/startup/dispatcher.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using shell::Reply;

class SignInCommandTest : public testing::AccountServerTest {
 protected:
  // Both client variables are set explicitly so that a Google client configured in the developer's
  // own environment cannot leak into the test.
  void SetUp() override {
    AccountServerTest::SetUp();
    testing::use_app_data(env, tmp.path());
    env.set("RC_GOOGLE_CLIENT_ID", "cmd-client.apps.example");
    env.unset("RC_GOOGLE_CLIENT_SECRET");
  }

  // Invokes the command the way the shell does and waits for its answer.
  Reply invoke(const std::string& name, const Dispatcher& dispatch) {
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Reply> reply;
    };
    // The callback shares ownership of the answer, so a reply that comes after the wait below has
    // given up still writes into live memory and not into a finished stack frame.
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv{name, nlohmann::json::object(), false, "main",
                          shell::Responder(name, [answer](Reply r) {
                            std::lock_guard lock(answer->m);
                            answer->reply = std::move(r);
                            answer->cv.notify_all();
                          }),
                          {}};
    EXPECT_TRUE(dispatch(inv));
    // The local invocation gives up its responder here, so the answer awaited below can come only
    // from what the dispatcher kept.
    inv.responder = shell::Responder("", [](Reply) {});
    std::unique_lock lock(answer->m);
    // The predicate is tested before the first sleep, so a reply given while dispatch was still
    // running is not missed. On a timeout the expectation fails and an empty Reply is returned, so
    // the test cannot hang.
    EXPECT_TRUE(answer->cv.wait_for(lock, 120s, [&] { return answer->reply.has_value(); }));
    return answer->reply.value_or(Reply{});
  }

  testing::TempDir tmp;
  std::shared_ptr<App> app = std::make_shared<App>();
  account_fixture::FakeTokenEndpoint provider;
};

TEST_F(SignInCommandTest, AnswersTheSignInStateOrTheErrorText) {
  account_fixture::FakeBrowser browser(account_fixture::BrowserAct::consent, &provider);
  auto options = std::make_shared<GoogleSignIn>();
  options->endpoints.authorization = "http://127.0.0.1:9/o/oauth2/v2/auth";
  options->endpoints.token = provider.url();
  options->open_browser = [&browser](const std::string& url) { return browser.open(url); };
  Dispatcher dispatch{app, nullptr, rt.executor()};
  dispatch.google_sign_in = options;

  Reply ok = invoke("auth_sign_in", dispatch);
  browser.finish();
  ASSERT_EQ(ok.kind, Reply::Kind::json) << ok.text;
  EXPECT_EQ(ok.text,
            R"({"signed_in":true,"email":"alice@example.com","enrolled":false,"has_session":false,"advertising":false})");
  // Asking again through another command shows that the sign-in was stored in the app and was not
  // just written into the first reply.
  EXPECT_EQ(invoke("auth_status", dispatch).text, ok.text);

  account_fixture::FakeBrowser refusing(account_fixture::BrowserAct::cannot_launch);
  // The dispatcher holds the same options object, so replacing the browser callback here changes
  // its next sign-in without building a new dispatcher.
  options->open_browser = [&refusing](const std::string& url) { return refusing.open(url); };
  Reply failed = invoke("auth_sign_in", dispatch);
  ASSERT_EQ(failed.kind, Reply::Kind::error);
  EXPECT_EQ(failed.text, "Google sign-in failed: open browser for Google consent");
}

}  // namespace
}  // namespace kelvora
