// Keeping this device signed in without the user, and signing out.
//
// The session keeper restores the account session from the stored device token at start-up
// (retrying with a growing wait while the server cannot answer), makes the device available when
// the preferences ask for it, and renews the session every 2,700 seconds for the life of the
// process. Sign-out stops advertising, forgets the last ticket, asks the server to stop trusting
// this device, deletes the device token and empties the sign-in state; it advances the sign-in
// epoch first, so that a verification or renewal still waiting on the server writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <runtime/task.h>

#include "desktop/account/account_api.h"
#include "desktop/account/device_token.h"
#include "desktop/account/presence.h"
#include "desktop/app/app_state.h"

namespace kelvora {

struct KeeperOptions {
  // The restore's waits count whole units (a second each unless shortened): 2, 4, ... up to 60.
  std::chrono::milliseconds restore_unit = std::chrono::seconds(1);
  std::chrono::milliseconds renew_every = std::chrono::seconds(2700);
  HttpLimits limits;
  DeviceTokenStores stores;
  PresenceOptions presence;  // for making the device available
  LogFn log = &log_and_print;
  // Sends "auth-restored" with its JSON payload to the page.
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

// Runs until the process ends; in the self-test roles it writes one line and returns.
runtime::Task<void> session_keeper(std::shared_ptr<App> app, KeeperOptions options);

// The two phases before the renewal, for callers that await them (tests).
runtime::Task<void> restore_session(App& app, const KeeperOptions& options);
runtime::Task<void> startup_availability(std::shared_ptr<App> app, const KeeperOptions& options);
// One renewal pass.
runtime::Task<void> renew_session(std::shared_ptr<App> app, const KeeperOptions& options);

// True when the account server refused the device token itself: an HTTP 401 reply, or a refusal
// whose text names an invalid Google token. A failure to reach the server never is.
bool token_rejected(unsigned status, std::string_view error);

struct SignOutOptions {
  HttpLimits limits;
  DeviceTokenStores stores;
};

// The page's sign-out; always succeeds.
runtime::Task<void> auth_sign_out(std::shared_ptr<App> app, SignOutOptions options = {});

}  // namespace kelvora
