// The two-factor step of the account flow and the device list: starting an authenticator
// enrolment, verifying a code (which yields the account session, enrols this device with a
// long-lived device token and, when the preferences ask for it, makes the device available),
// and listing the account's other devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/account/account_api.h"
#include "desktop/account/device_token.h"
#include "desktop/account/presence.h"
#include "desktop/app/app_state.h"

namespace kelvora {

struct TwoFactorOptions {
  HttpLimits limits;
  DeviceTokenStores stores;   // where the device token goes
  PresenceOptions presence;   // for making the device available afterwards
  LogFn log = &log_and_print;
};

// The authenticator key of the account signed in with Google in this run ("not signed in"
// without a Google sign-in); nothing is stored.
runtime::Task<runtime::Result<EnrollResp>> auth_begin_enroll(std::shared_ptr<App> app, HttpLimits limits = {});

// Verifies `code` (trimmed of white space, otherwise sent as given). On success the account
// session is kept, this device is enrolled and its token stored, and the device made available
// when `auto_available` is on; the reply is the sign-in state as the page sees it. Failures of
// the enrolment or of the availability are logged and do not fail the command. A sign-out while
// the command waits on the server wins: nothing of the verification is kept, and the command
// fails with "signed out while the code was being verified".
runtime::Task<runtime::Result<AuthStatus>> auth_submit_totp(std::shared_ptr<App> app, std::string code,
                                                            TwoFactorOptions options = {});

// The account's devices in the server's order, without this device ("sign in and complete 2FA
// first" without an account session).
runtime::Task<runtime::Result<std::vector<DeviceInfo>>> list_my_devices(std::shared_ptr<App> app, HttpLimits limits = {});

}  // namespace kelvora
