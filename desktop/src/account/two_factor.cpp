// auth_begin_enroll, auth_submit_totp and list_my_devices.
#include "desktop/account/two_factor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <runtime/text.h>

#include "desktop/app/log.h"
#include "desktop/app/prefs.h"

namespace kelvora {
namespace {

// The error auth_submit_totp returns wherever it finds the epoch changed.
constexpr const char* kSignedOutMeanwhile = "signed out while the code was being verified";

// The lock is held for the comparison only, so the answer covers just that moment and callers ask
// again after each step that waits or takes time.
bool same_epoch(App& app, std::uint64_t epoch) { return app.auth.lock()->sign_in_epoch == epoch; }

// Enrols this device and stores its token; every failure is a log line only.
runtime::Task<void> enroll_device(App& app, std::uint64_t epoch, std::string session, const TwoFactorOptions& o) {
  RequestBody body;
  body["name"] = device_name();
  body["session"] = std::move(session);
  runtime::Result<DeviceEnrollResp> enrolled = co_await api_post<DeviceEnrollResp>("/auth/device-enroll", std::move(body), o.limits);
  if (!enrolled) {
    o.log(fmt::format("[auth] device enrol failed ({}) — sign-in won't survive a restart", outside_text(enrolled.error())));
    co_return;
  }
  if (!same_epoch(app, epoch)) co_return;  // signed out meanwhile: the token is not kept
  const bool saved = save_device_token(enrolled->device_token, o.stores);
  if (!same_epoch(app, epoch)) {
    // The sign-out came while the token was being written: it must not stay behind.
    clear_device_token(o.stores);
    co_return;
  }
  if (saved) o.log("[auth] device enrolled — this device stays signed in");
  else
    o.log("[auth] device token issued but NOT persisted (no keyring, no writable config dir) — sign-in won't "
          "survive a restart");
}

}  // namespace

// Needs the id token but no session, since the code has not been verified at this stage. It works
// on a copy and changes nothing in the account state, so it can be called again.
runtime::Task<runtime::Result<EnrollResp>> auth_begin_enroll(std::shared_ptr<App> app, HttpLimits limits) {
  std::optional<std::string> id_token = app->auth.lock()->id_token;
  if (!id_token) co_return runtime::error("not signed in");
  RequestBody body;
  body["id_token"] = std::move(*id_token);
  co_return co_await api_post<EnrollResp>("/auth/enroll", std::move(body), limits);
}

// Verifies the code, stores the session, enrols the device and then, if the preference is set,
// goes available. Only the verification and a sign-out in between can fail the call; a failed
// enrolment or go_available is logged and the user still ends up signed in.
runtime::Task<runtime::Result<AuthStatus>> auth_submit_totp(std::shared_ptr<App> app, std::string code,
                                                            TwoFactorOptions options) {
  std::optional<std::string> id_token;
  std::uint64_t epoch = 0;
  {
    // Token and epoch are read under one lock so that both belong to the same sign-in.
    auto auth = app->auth.lock();
    id_token = auth->id_token;
    epoch = auth->sign_in_epoch;
  }
  if (!id_token) co_return runtime::error("not signed in");

  RequestBody body;
  // Blanks around a pasted code are dropped: " 123456 " is sent as "123456".
  body["code"] = std::string(runtime::trim_unicode(code));
  body["id_token"] = std::move(*id_token);
  runtime::Result<SessionResp> verified = co_await api_post<SessionResp>("/auth/totp", std::move(body), options.limits);
  if (!verified) co_return std::move(verified).take_error();
  {
    auto auth = app->auth.lock();
    // The check and the writes share one lock, so a reply that arrives after a sign-out cannot
    // bring the session back.
    if (auth->sign_in_epoch != epoch) co_return runtime::error(kSignedOutMeanwhile);
    auth->email = verified->email;
    auth->enrolled = true;
    auth->session = verified->session;
  }

  // Gets the session from the reply rather than from the shared state, which a sign-out may have
  // cleared by now.
  co_await enroll_device(*app, epoch, verified->session, options);

  // Comes after the session is stored, because go_available refuses to start without one.
  if (load_prefs().auto_available) {
    if (!same_epoch(*app, epoch)) co_return runtime::error(kSignedOutMeanwhile);
    runtime::Result<void> available = co_await go_available(app, options.presence);
    if (available) options.log("[auth] auto-available: now advertising for control");
    else options.log(fmt::format("[auth] auto-available failed: {}", available.error()));
  }
  // Needed even when the preference is off: enroll_device returns nothing, so a sign-out during it
  // shows only here.
  if (!same_epoch(*app, epoch)) co_return runtime::error(kSignedOutMeanwhile);
  co_return auth_snapshot(*app);
}

// Lists the account's other devices. The server's list is filtered here by this device's
// identifier; while that is unknown nothing is removed, so this device may appear among them.
runtime::Task<runtime::Result<std::vector<DeviceInfo>>> list_my_devices(std::shared_ptr<App> app, HttpLimits limits) {
  std::optional<std::string> session = app->auth.lock()->session;
  if (!session) co_return runtime::error("sign in and complete 2FA first");
  const std::optional<std::string> own_id = app->auth.lock()->device_id;
  RequestBody body;
  // Moves the local copy only; the stored session stays.
  body["session"] = std::move(*session);
  runtime::Result<DevicesResp> listed = co_await api_post<DevicesResp>("/auth/devices", std::move(body), limits);
  if (!listed) co_return std::move(listed).take_error();
  std::vector<DeviceInfo> devices = std::move(listed->devices);
  if (own_id) std::erase_if(devices, [&](const DeviceInfo& d) { return d.device_id == *own_id; });
  co_return devices;
}

}  // namespace kelvora
