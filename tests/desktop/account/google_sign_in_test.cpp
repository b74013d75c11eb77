/*
 * Checks Google sign-in from its small text helpers up to whole runs against fakes. The helper
 * tests need no server: they compare encodings, request parsing and client settings with fixed
 * strings. In a whole run the sign-in hands its consent address to a FakeBrowser, which plays one
 * scripted act against the local redirect listener; the code is then exchanged at
 * FakeTokenEndpoint and the ID token posted to the fake account server. The failure tests stop
 * that path at different stages and check the error text, and several also check that the earlier
 * sign-in state stayed as it was.
 */
#include "desktop/account/google_sign_in.h"

#include <gtest/gtest.h>

#include <runtime/spawn.h>

#include "account_fixture/fake_oauth.h"
#include "account_test_support.h"

namespace kelvora {
namespace {

using account_fixture::BrowserAct;
using account_fixture::FakeBrowser;
using account_fixture::FakeTokenEndpoint;
using account_fixture::HttpResponse;
using namespace std::chrono_literals;

// Checks each encoder against exact text, since the provider compares the challenge and redirect
// address it receives with what it derives itself.
TEST(GoogleSignInParts, PkcePairAndEncodings) {
  // The example verifier and challenge published in RFC 7636, so the hash and the encoding are
  // checked against an outside value.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const PkcePair a = make_pkce_pair(), b = make_pkce_pair();
  // 43 characters is 32 bytes in base64url without padding: 256 bits at 6 bits each, rounded up.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.verifier, b.verifier);
  // 16 bytes are 128 bits, which need 22 characters; with padding it would be 24.
  EXPECT_EQ(base64url(std::string(16, '\xFB')).size(), 22u);

  // The two encoders differ on purpose-made input: a space becomes %20 here but + in the form, and
  // ~ stays here but becomes %7E there, while the form keeps *.
  EXPECT_EQ(percent_encode("aZ09-._~ /+é"), "aZ09-._~%20%2F%2B%C3%A9");
  EXPECT_EQ(form_urlencoded({{"a b", "x*y+z/é~"}, {"c", ""}}), "a+b=x*y%2Bz%2F%C3%A9%7E&c=");
  EXPECT_EQ(build_auth_url("https://accounts.example/o/oauth2/v2/auth", "id 1", "http://127.0.0.1:5/callback", "ch", "st"),
            "https://accounts.example/o/oauth2/v2/auth?response_type=code&client_id=id%201"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid%20email%20profile&code_challenge=ch"
            "&code_challenge_method=S256&access_type=offline&prompt=consent&state=st");

  // Without a secret the field is left out altogether, not sent empty; with one it is added as the
  // sixth and last pair.
  const auto form = build_token_request("c", "id", std::nullopt, "r", "v");
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form_urlencoded(form), "code=c&client_id=id&redirect_uri=r&grant_type=authorization_code&code_verifier=v");
  EXPECT_EQ(form_urlencoded(build_token_request("c", "id", "s", "r", "v")),
            "code=c&client_id=id&redirect_uri=r&grant_type=authorization_code&code_verifier=v&client_secret=s");
}

// Runs the parser and the path check over the same raw requests, because they answer separately:
// /callbacks yields a code and a state and is still not the redirect.
TEST(GoogleSignInParts, RedirectRequestReading) {
  // Rules shown by the rows: the last of two equal keys wins, keys are case-sensitive, and a
  // second ? ends the query, so state=s?x=1 gives "s". Broken escapes stay as text, so
  // %41%2B+b%zz%4 gives "A+ b%zz%4", and a byte that is not UTF-8 becomes U+FFFD. A request cut
  // off in the middle still gives the pairs already complete.
  const struct {
    const char* request;
    const char* code;
    const char* state;
    bool redirect;  // a request for the redirect path
  } cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "abc", "xyz", true},
      {"GET /callback?code=1&code=2&state=s HTTP/1.1\r\n", "2", "s", true},
      {"GET /callback?Code=1&code&state=s HTTP/1.1\r\n", "", "s", true},
      {"GET /callback?code=a&state=s?x=1 HTTP/1.1\r\n", "a", "s", true},
      {"GET /callback?code=%41%2B+b%zz%4&state=%e2%9c%93 HTTP/1.1\r\n", "A+ b%zz%4", "\xE2\x9C\x93", true},
      {"GET /callback?code=%FF&state= HTTP/1.1\r\n", "\xEF\xBF\xBD", "", true},
      {"GET /callback HTTP/1.1\r\n", "", "", true},
      {"GET\r\n", "", "", false},
      {"", "", "", false},
      {"  POST \t /x?state=q&code=c   HTTP/1.0", "c", "q", false},
      {"GET /a\n?code=c HTTP/1.1", "", "", false},
      {"GET /callback?code=abc&sta", "abc", "", true},
      {"GET /favicon.ico HTTP/1.1\r\n", "", "", false},
      {"GET /callbacks?code=c&state=s HTTP/1.1\r\n", "c", "s", false},
      {"GET /call", "", "", false},
  };
  for (const auto& c : cases) {
    const auto got = parse_redirect_request(c.request);
    EXPECT_EQ(got.code, c.code) << c.request;
    EXPECT_EQ(got.state, c.state) << c.request;
    EXPECT_EQ(is_redirect_request(c.request), c.redirect) << c.request;
  }
}

// The identifier is used exactly as set unless it is blank, which counts as unset; the secret is
// trimmed, and blank or placeholder text counts as no secret.
TEST(GoogleSignInParts, ClientSettings) {
  testing::ScopedEnv env;
  env.set("RC_GOOGLE_CLIENT_ID", "  padded.apps.example  ");
  EXPECT_EQ(google_client_id(), "  padded.apps.example  ");
  env.set("RC_GOOGLE_CLIENT_ID", " \t ");
  // Kept until the variable is unset, so the blank setting can be compared with the build's
  // default without knowing that default.
  const std::string blank_gives = google_client_id();
  env.unset("RC_GOOGLE_CLIENT_ID");
  EXPECT_EQ(blank_gives, google_client_id());  // the build's default
  EXPECT_NE(blank_gives, " \t ");
  env.set("RC_GOOGLE_CLIENT_SECRET", "  GOCSPX-abc  ");
  EXPECT_EQ(google_client_secret(), "GOCSPX-abc");
  env.set("RC_GOOGLE_CLIENT_SECRET", "PASTE_GOCSPX_SECRET_HERE");
  EXPECT_EQ(google_client_secret(), std::nullopt);
  env.set("RC_GOOGLE_CLIENT_SECRET", "   ");
  EXPECT_EQ(google_client_secret(), std::nullopt);
  env.unset("RC_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(google_client_secret(), std::nullopt);
}

// The exact bytes the browser receives. Content-Length 102 is the length of the body line, so the
// two must change together.
constexpr const char* kReplyPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 102\r\n\r\n"
    "<html><body style='font-family:sans-serif'>You can close this tab and return to Kelvora.</body></html>";

// Adds a token endpoint and a fresh App to the account server fixture, so no sign-in state passes
// from one test to the next.
class GoogleSignInTest : public testing::AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    // The space in the identifier and the blanks around the secret make encoding and trimming
    // visible in the posted form.
    env.set("RC_GOOGLE_CLIENT_ID", "1234-test client.apps.example");
    env.set("RC_GOOGLE_CLIENT_SECRET", " GOCSPX-test_secret ");
  }

  // The returned options refer to browser, so it must outlive every sign-in started with them.
  GoogleSignIn options_for(FakeBrowser& browser, RedirectLimits redirect = {}) {
    GoogleSignIn options;
    options.endpoints.authorization = "http://127.0.0.1:9/o/oauth2/v2/auth";  // only the browser sees it
    options.endpoints.token = provider.url();
    options.open_browser = [&browser](const std::string& url) { return browser.open(url); };
    options.redirect = redirect;
    return options;
  }

  // Blocks until the sign-in has ended and then finishes the browser, so tests read the browser's
  // records only afterwards.
  runtime::Result<AuthStatus> sign_in(FakeBrowser& browser, RedirectLimits redirect = {}) {
    auto r = run(auth_sign_in(app, options_for(browser, redirect)));
    browser.finish();
    return r;
  }

  // The sign-in state as the test left it before signing in.
  void prime_state() {
    // The guard is released on return; the sign-in that follows needs the same state.
    auto auth = app->auth.lock();
    auth->session = "older-session";
    auth->device_id = "dev-7";
    auth->email = "old@example.com";
  }

  FakeTokenEndpoint provider;
  std::shared_ptr<App> app = std::make_shared<App>();
};

// Follows one successful sign-in and checks what each party received: the state, the consent
// address, the token form, the login body and the page.
TEST_F(GoogleSignInTest, SignsInThroughBrowserProviderAndAccountServer) {
  prime_state();
  server.script("/auth/login", reply(200, R"({"sub":"g-1","email":"bob@example.com","enrolled":true})"));
  FakeBrowser browser(BrowserAct::consent, &provider);
  auto status = sign_in(browser);
  ASSERT_TRUE(status) << status.error();
  // has_session is false although prime_state set a session: a new sign-in drops the old session
  // but keeps the device id.
  EXPECT_EQ(auth_status_json(*status),
            R"({"signed_in":true,"email":"bob@example.com","enrolled":true,"has_session":false,"advertising":false})");
  {
    auto auth = app->auth.lock();
    EXPECT_EQ(auth->id_token, FakeTokenEndpoint::kIdToken);
    EXPECT_EQ(auth->session, std::nullopt);
    EXPECT_EQ(auth->device_id, "dev-7");
  }

  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string url = browser.opened()[0];
  // The listener's port is known only at run time, so the redirect address, challenge and state
  // are read from the opened address and used to build the expected one.
  const std::string redirect = account_fixture::query_value(url, "redirect_uri").value_or("");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << url;
  const std::string challenge = account_fixture::query_value(url, "code_challenge").value_or("");
  const std::string state = account_fixture::query_value(url, "state").value_or("");
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(url, build_auth_url("http://127.0.0.1:9/o/oauth2/v2/auth", "1234-test client.apps.example", redirect,
                                challenge, state));

  EXPECT_TRUE(provider.problems().empty()) << provider.problems()[0];
  ASSERT_EQ(provider.forms().size(), 1u);
  const std::string form = provider.forms()[0];
  // The leading ? turns the form into something query_value can read as an address.
  const std::string verifier = account_fixture::query_value("?" + form, "code_verifier").value_or("");
  // percent_encode can stand in for the form encoder here because the redirect address holds no
  // space, ~ or *, where the two differ.
  EXPECT_EQ(form, "code=4%2Fauth-code%2B1&client_id=1234-test+client.apps.example&redirect_uri=" +
                      percent_encode(redirect) + "&grant_type=authorization_code&code_verifier=" + verifier +
                      "&client_secret=GOCSPX-test_secret");
  EXPECT_EQ(server.bodies_for("/auth/login"),
            std::vector<std::string>{std::string(R"({"id_token":")") + FakeTokenEndpoint::kIdToken + "\"}"});
  EXPECT_EQ(browser.page(), kReplyPage);
  // The listener serves one redirect and is then closed.
  EXPECT_TRUE(browser.second_connection_refused());
}

// Placeholder text left in the setting must not reach the provider as a secret.
TEST_F(GoogleSignInTest, WithoutASecretTheFormEndsWithTheVerifier) {
  env.set("RC_GOOGLE_CLIENT_SECRET", "PASTE_GOCSPX_SECRET_HERE");
  FakeBrowser browser(BrowserAct::consent, &provider);
  auto status = sign_in(browser);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(provider.forms().size(), 1u);
  EXPECT_EQ(provider.forms()[0].find("client_secret"), std::string::npos);
  EXPECT_TRUE(provider.problems().empty());
}

// Each way the browser step can fail gives its own text and ends the sign-in before the code
// exchange.
TEST_F(GoogleSignInTest, BrowserFailuresLeaveTheStateAlone) {
  // A redirect without a query reports the state mismatch and not the missing code, because the
  // state is checked first.
  const struct {
    BrowserAct act;
    const char* text;
  } cases[] = {
      {BrowserAct::wrong_state, "Google sign-in failed: oauth state mismatch — aborting (possible CSRF)"},
      {BrowserAct::no_query, "Google sign-in failed: oauth state mismatch — aborting (possible CSRF)"},
      {BrowserAct::split_request, "Google sign-in failed: oauth state mismatch — aborting (possible CSRF)"},
      {BrowserAct::denied, "Google sign-in failed: no authorization code returned (consent denied?)"},
      {BrowserAct::cannot_launch, "Google sign-in failed: open browser for Google consent"},
  };
  // Set once for the whole loop, so the checks at the end hold only if none of the failures
  // touched the state.
  prime_state();
  for (const auto& c : cases) {
    FakeBrowser browser(c.act, &provider);
    auto status = sign_in(browser);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error(), c.text);
    // A browser that never launched made no connection, so there is no page to compare.
    if (c.act != BrowserAct::cannot_launch) {
      EXPECT_EQ(browser.page(), kReplyPage) << c.text;  // the browser sees the same page either way
      EXPECT_TRUE(browser.second_connection_refused()) << c.text;
    }
  }
  EXPECT_TRUE(provider.forms().empty());
  EXPECT_TRUE(server.requests().empty());
  auto auth = app->auth.lock();
  EXPECT_EQ(auth->session, "older-session");
  EXPECT_EQ(auth->email, "old@example.com");
  EXPECT_EQ(auth->id_token, std::nullopt);
}

// A connection that sends nothing, or asks for another path, is dropped without a reply, and the
// real redirect after it still completes the sign-in.
TEST_F(GoogleSignInTest, ConnectionsThatAreNotTheRedirectLeaveTheListenerWaiting) {
  RedirectLimits limits;
  limits.request = 200ms;  // the silent connection is closed after this; the whole wait stays long
  for (const BrowserAct act : {BrowserAct::silent_first, BrowserAct::stray_first}) {
    SCOPED_TRACE(act == BrowserAct::silent_first ? "silent connection" : "request for an icon");
    FakeBrowser browser(act, &provider);
    auto status = sign_in(browser, limits);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(browser.first_connection_reply(), "") << "closed unanswered";
    EXPECT_EQ(browser.page(), kReplyPage);
    EXPECT_TRUE(browser.second_connection_refused());
    EXPECT_EQ(app->auth.lock()->id_token, FakeTokenEndpoint::kIdToken);
  }
}

// Only the whole-wait limit is shortened, so the test ends after about 300 ms; the listener must
// be closed by then and the old session kept.
TEST_F(GoogleSignInTest, ABrowserThatNeverComesBackEndsTheWait) {
  prime_state();
  RedirectLimits limits;
  limits.whole = 300ms;
  FakeBrowser browser(BrowserAct::closed_tab, &provider);
  auto status = sign_in(browser, limits);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Google sign-in failed: the browser did not come back from Google in time — please try again");
  EXPECT_TRUE(browser.listener_gone());
  EXPECT_TRUE(provider.forms().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(app->auth.lock()->session, "older-session");
}

// At most one sign-in waits per App: starting another cancels the earlier one, which ends with its
// own error instead of waiting out its limit.
TEST_F(GoogleSignInTest, ANewSignInEndsTheOneStillWaiting) {
  server.script("/auth/login", reply(200, R"({"sub":"g-1","email":"bob@example.com","enrolled":false})"));
  FakeBrowser abandoned(BrowserAct::closed_tab, &provider);
  // Spawned, not run, because run would block until a redirect that this browser never sends.
  auto first = runtime::spawn_with_handle(rt.executor(), auth_sign_in(app, options_for(abandoned)));
  // Makes sure the first sign-in has reached its browser step before the second starts; otherwise
  // there might be nothing to cancel yet.
  ASSERT_TRUE(abandoned.wait_opened());
  EXPECT_FALSE(abandoned.listener_gone()) << "the first sign-in waits for its browser";

  FakeBrowser browser(BrowserAct::consent, &provider);
  auto second = sign_in(browser);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->email, "bob@example.com");

  // The outer result says whether the task itself completed; the inner one is the sign-in's own
  // result, which must be the error.
  auto ended = runtime::block_on(rt, first.join());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), "Google sign-in failed: cancelled");
  EXPECT_TRUE(abandoned.listener_gone()) << "its listener is closed";
  EXPECT_FALSE(app->sign_in_cancel.lock()->has_value()) << "nothing waits any more";
}

// Covers failures after a good redirect, first in the token exchange and then in the account
// server's login.
TEST_F(GoogleSignInTest, TokenExchangeAndLoginFailures) {
  auto shaped = [](HttpResponse r, HttpResponse::Shape shape) {
    r.shape = shape;
    return r;
  };
  // An empty reply leaves that fake on its default answer, so each row breaks one stage. Exchange
  // errors carry the "Google sign-in failed: " prefix, while login errors appear without it. The
  // rejected body is trimmed at its ends but keeps its inner line break.
  const struct {
    std::optional<HttpResponse> token_reply;
    std::optional<HttpResponse> login_reply;
    const char* text;
  } cases[] = {
      {reply(400, "  {\"error\": \"invalid_grant\",\n \"error_description\": \"Bad Request\"}\n"), std::nullopt,
       "Google sign-in failed: token exchange rejected (400 Bad Request): {\"error\": \"invalid_grant\",\n "
       "\"error_description\": \"Bad Request\"}"},
      {reply(599, "x"), std::nullopt, "Google sign-in failed: token exchange rejected (599 <unknown status code>): x"},
      {reply(200, "<html>not json</html>"), std::nullopt, "Google sign-in failed: parse token response"},
      {reply(200, R"({"access_token":"a"})"), std::nullopt, "Google sign-in failed: parse token response"},
      {reply(200, R"({"id_token":5})"), std::nullopt, "Google sign-in failed: parse token response"},
      {shaped(reply(200, ""), HttpResponse::Shape::close_at_once), std::nullopt, "Google sign-in failed: token exchange"},
      {shaped(reply(200, R"({"id_token":"t"})"), HttpResponse::Shape::cut_body), std::nullopt,
       "Google sign-in failed: read token response"},
      {std::nullopt, reply(401, R"({"error":"invalid Google token"})"), "invalid Google token"},
      {std::nullopt, reply(503, "<html>busy</html>"), "HTTP 503 Service Unavailable"},
      {std::nullopt, reply(200, R"({"sub":"1","email":"e"})"), "bad server response: error decoding response body"},
  };
  prime_state();
  for (const auto& c : cases) {
    // The login rows script nothing here, so they rely on earlier scripted token replies having
    // been used up.
    if (c.token_reply) provider.script(*c.token_reply);
    if (c.login_reply) server.script("/auth/login", *c.login_reply);
    FakeBrowser browser(BrowserAct::consent, &provider);
    auto status = sign_in(browser);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error(), c.text);
  }
  // The login rows did receive an ID token, so its absence here shows that it is stored only once
  // the login succeeds.
  auto auth = app->auth.lock();
  EXPECT_EQ(auth->session, "older-session");
  EXPECT_EQ(auth->id_token, std::nullopt);
}

// A blank identifier falls back to the build's default; if that is empty too, the sign-in is
// refused before a browser opens.
TEST_F(GoogleSignInTest, WithoutAClientIdentifierNothingStarts) {
  env.set("RC_GOOGLE_CLIENT_ID", "   ");
  // Whether a default exists depends on the build, so this is decided at run time.
  if (!google_client_id().empty()) GTEST_SKIP() << "this build has a default client identifier";
  FakeBrowser browser(BrowserAct::consent, &provider);
  auto status = sign_in(browser);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Google sign-in failed: no Google OAuth client is configured (set RC_GOOGLE_CLIENT_ID)");
  EXPECT_TRUE(browser.opened().empty());
}

}  // namespace
}  // namespace kelvora
