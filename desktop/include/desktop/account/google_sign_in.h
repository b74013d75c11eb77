// Google sign-in: the OAuth 2.0 authorization-code flow of an installed application, with a
// PKCE pair (S256), a random state value, the default browser for the consent screen and a
// one-shot listener on 127.0.0.1 for the browser's redirect; then the code is exchanged for
// Google's ID token, which the account server's "/auth/login" accepts.
#pragma once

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

struct GoogleSignIn {
  GoogleEndpoints endpoints;
  BrowserLauncher open_browser;  // empty: the desktop's default browser
  HttpLimits limits;             // of the token exchange and of "/auth/login"
};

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

// Accepts one connection on the listening socket (taken over and closed), reads from it once,
// answers the fixed page and closes it. Fails with "accept loopback redirect".
runtime::Result<LoopbackRedirect> receive_loopback_redirect(int listener_fd);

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
runtime::Task<runtime::Result<AuthStatus>> auth_sign_in(std::shared_ptr<App> app, GoogleSignIn options = {});

}  // namespace kelvora
