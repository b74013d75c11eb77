// Google sign-in: the OAuth 2.0 authorization-code flow of an installed application, with a
// PKCE pair (S256), a random state value, the default browser for the consent screen and a
// one-shot listener on 127.0.0.1 for the browser's redirect; then the code is exchanged for
// Google's ID token, which the account server's "/auth/login" accepts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/account/http_client.h"
#include "desktop/app/app_state.h"

namespace kelvora {

// The provider's two endpoints; the defaults are Google's published addresses.
struct GoogleEndpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
};

// Opens the address in the user's browser; false when the browser could not be started.
using BrowserLauncher = std::function<bool(const std::string& url)>;

// How long the listener waits for the browser's redirect.
struct RedirectLimits {
  // The whole wait: a browser that never comes back (its tab closed, say) ends the sign-in
  // with kNoRedirectInTime once this has passed.
  std::chrono::milliseconds whole = std::chrono::minutes(5);
  // One connection's request: a connection that has sent nothing by then is closed, and the
  // listener goes on waiting for the redirect.
  std::chrono::milliseconds request = std::chrono::seconds(30);
};

struct GoogleSignIn {
  GoogleEndpoints endpoints;
  BrowserLauncher open_browser;  // empty: the desktop's default browser
  HttpLimits limits;             // of the token exchange and of "/auth/login"
  RedirectLimits redirect;
};

// The failure texts of the wait for the redirect: the whole wait has passed, or a newer sign-in
// has ended this one.
inline constexpr const char* kNoRedirectInTime =
    "Google sign-in failed: the browser did not come back from Google in time — please try again";
inline constexpr const char* kSignInCancelled = "Google sign-in failed: cancelled";

// RC_GOOGLE_CLIENT_ID when set, valid text and not blank (used as set, untrimmed); else the
// identifier the build was configured with (empty when none was).
std::string google_client_id();

// RC_GOOGLE_CLIENT_SECRET when set, valid text and not blank, else the build's placeholder;
// trimmed; none when empty or the placeholder. No secret is built into the program.
std::optional<std::string> google_client_secret();

struct PkcePair {
  std::string verifier;   // 32 random bytes, Base64url without padding (43 characters)
  std::string challenge;  // SHA-256 of the verifier's text, Base64url without padding
};

PkcePair make_pkce_pair();
std::string pkce_challenge(std::string_view verifier);
std::string base64url(std::string_view bytes);

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);

std::string build_auth_url(const std::string& authorization_endpoint, const std::string& client_id,
                           const std::string& redirect_uri, const std::string& challenge, const std::string& state);

struct LoopbackRedirect {
  std::string code;
  std::string state;
};

// "+" becomes a blank, "%" and two hexadecimal digits the byte they denote, anything else stays;
// the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_query_value(std::string_view text);

// The code and state of the request line in the bytes of one read.
LoopbackRedirect parse_redirect_request(std::string_view bytes);

// Whether the bytes of one read are a request for the redirect address's path, "/callback",
// whatever its method and query. Anything else (an icon, a connection that sent nothing) is not
// the browser's redirect.
bool is_redirect_request(std::string_view bytes);

// Waits on the listening socket (taken over and closed) for the browser's redirect: accepts
// connections and reads from each once, within `limits.request` of its arrival; a connection
// whose read is not the redirect is closed unanswered and the wait goes on. The redirect gets
// the fixed page; the listener is then closed, so no second request is answered. Ends early
// when `cancel_fd` (an eventfd, or -1 for none) becomes readable, giving kSignInCancelled, and
// after `limits.whole` with kNoRedirectInTime; fails with "accept loopback redirect" when the
// listener cannot accept.
runtime::Result<LoopbackRedirect> receive_loopback_redirect(int listener_fd, const RedirectLimits& limits = {},
                                                            int cancel_fd = -1);

// The token request's form fields, in the order sent.
std::vector<std::pair<std::string, std::string>> build_token_request(const std::string& code,
                                                                     const std::string& client_id,
                                                                     const std::optional<std::string>& client_secret,
                                                                     const std::string& redirect_uri,
                                                                     const std::string& verifier);

// application/x-www-form-urlencoded, as the URL Standard's serializer writes it.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& fields);

// The page's command: signs in and answers the sign-in state as the page sees it. Every failure
// of the Google part reads "Google sign-in failed: {}" with the failing step's label; failures of
// "/auth/login" keep the account server's texts. The sign-in state changes only on success.
// A newer call ends one that still waits for its browser (kSignInCancelled), freeing its
// listener and thread.
runtime::Task<runtime::Result<AuthStatus>> auth_sign_in(std::shared_ptr<App> app, GoogleSignIn options = {});

}  // namespace kelvora
