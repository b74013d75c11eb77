// The session keeper: restore, start-up availability and renewal.
#include "desktop/account/session_keeper.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <runtime/text.h>
#include <runtime/time.h>

#include "desktop/app/log.h"
#include "desktop/app/prefs.h"

namespace kelvora {
namespace {

// Both are multiples of `restore_unit`. Doubling up to the limit gives waits of 2, 4, 8, 16, 32,
// 60 and then 60 each time.
constexpr std::uint32_t kFirstRestoreWait = 2;
constexpr std::uint32_t kMaxRestoreWait = 60;

// The HTTP status travels beside the reply because token_rejected needs both it and the error
// text.
struct Exchange {
  runtime::Result<SessionResp> reply;
  unsigned status = 0;
};

// Trades the device token for a session.
runtime::Task<Exchange> device_session(const std::string& token, const KeeperOptions& o) {
  RequestBody body;
  body["device_token"] = token;
  // Stays 0 unless the call sets it, and token_rejected does not count 0 as a rejection.
  unsigned status = 0;
  runtime::Result<SessionResp> reply = co_await api_post<SessionResp>("/auth/device-session", std::move(body), o.limits, &status);
  co_return Exchange{std::move(reply), status};
}

void tell_restored(App& app, const KeeperOptions& o) {
  if (o.emit) o.emit("auth-restored", auth_status_json(auth_snapshot(app)));
}

}  // namespace

// Decides between giving the device token up and trying again. A 401 is enough by itself; another
// status outside 200 to 299 counts only together with the text. So a 500 with a different message
// keeps the token, and so does a failure with status 0, whatever its text.
bool token_rejected(unsigned status, std::string_view error) {
  if (status == 401) return true;
  return status != 0 && (status < 200 || status > 299) && error.find("invalid Google token") != std::string_view::npos;
}

// Tries until a session is stored, the token is missing or rejected, or a sign-out is noticed. The
// token is loaded again in each round, so one that was cleared during the wait ends the loop.
runtime::Task<void> restore_session(App& app, const KeeperOptions& o) {
  std::uint32_t delay = kFirstRestoreWait;
  for (;;) {
    std::optional<std::string> token = load_device_token(o.stores);
    if (!token) co_return;
    // Taken before the request, since a sign-out raises the epoch while the reply is on its way.
    const std::uint64_t epoch = app.auth.lock()->sign_in_epoch;
    Exchange got = co_await device_session(*token, o);
    token.reset();
    if (got.reply) {
      {
        auto auth = app.auth.lock();
        // Compared under the same lock as the writes below: a sign-out either raised the epoch
        // before this and is seen here, or comes later and resets what is stored.
        if (auth->sign_in_epoch != epoch) co_return;  // signed out meanwhile: the reply is not kept
        auth->email = got.reply->email;
        auth->enrolled = true;
        auth->session = got.reply->session;
        // A reply without an identifier leaves the known one in place.
        if (got.reply->device_id) auth->device_id = got.reply->device_id;
      }
      o.log(fmt::format("[auth] session restored from device token ({})", outside_text(got.reply->email)));
      tell_restored(app, o);
      co_return;
    }
    if (token_rejected(got.status, got.reply.error())) {
      o.log("[auth] device token rejected — revoked or server reset; clearing it");
      clear_device_token(o.stores);
      co_return;
    }
    o.log(fmt::format("[auth] session restore deferred (retry in {}s): {}", delay, outside_text(got.reply.error())));
    co_await runtime::sleep(o.restore_unit * delay);
    delay = std::min(delay * 2, kMaxRestoreWait);
  }
}

// Runs once after the restore. No session or a switched-off preference ends it without a log line.
// On success "auth-restored" is emitted again, after the one restore_session sent.
runtime::Task<void> startup_availability(std::shared_ptr<App> app, const KeeperOptions& o) {
  if (!app->auth.lock()->session) co_return;
  if (!load_prefs().auto_available) co_return;
  runtime::Result<void> available = co_await go_available(app, o.presence);
  if (!available) {
    o.log(fmt::format("[auth] auto-available failed: {}", available.error()));
    co_return;
  }
  o.log("[auth] auto-available: now advertising for control");
  tell_restored(*app, o);
}

// Makes a single attempt, unlike restore_session. On failure, even a rejection, the current
// session and the stored token stay as they are, and the next attempt comes with the keeper's next
// round.
runtime::Task<void> renew_session(std::shared_ptr<App> app, const KeeperOptions& o) {
  std::optional<std::string> token = load_device_token(o.stores);
  if (!token) co_return;
  const std::uint64_t epoch = app->auth.lock()->sign_in_epoch;
  Exchange got = co_await device_session(*token, o);
  token.reset();
  if (!got.reply) {
    o.log(fmt::format("[auth] session renew failed: {}", outside_text(got.reply.error())));
    co_return;
  }
  {
    auto auth = app->auth.lock();
    if (auth->sign_in_epoch != epoch) co_return;  // signed out meanwhile: the reply is not kept
    auth->email = got.reply->email;
    auth->session = got.reply->session;
    if (got.reply->device_id) auth->device_id = got.reply->device_id;
  }
  o.log("[auth] session renewed");
  // go_available succeeds at once when the slot is filled, so without this test each renewal would
  // log and emit as if advertising had just begun. The slot is empty, for example, after
  // presence_loop has ended for want of a session.
  const bool advertising = app->presence_tx.lock()->has_value();
  if (!load_prefs().auto_available || advertising) co_return;
  runtime::Result<void> available = co_await go_available(app, o.presence);
  if (!available) {
    o.log(fmt::format("[auth] auto-available re-advertise failed: {}", available.error()));
    co_return;
  }
  o.log("[auth] auto-available: re-advertising after renew");
  tell_restored(*app, o);
}

// The restore must finish first, because startup_availability does nothing without a session. The
// renewal loop has no exit and starts even when nothing was restored, so a token stored by a later
// sign-in is picked up in a following round.
runtime::Task<void> session_keeper(std::shared_ptr<App> app, KeeperOptions options) {
  if (runtime::env_text("RC_AUTOHOST") || runtime::env_text("RC_AUTOVIEW")) {
    options.log("[harness] harness role: skipping session restore + presence");
    co_return;
  }
  co_await restore_session(*app, options);
  co_await startup_availability(app, options);
  for (;;) {
    co_await runtime::sleep(options.renew_every);
    co_await renew_session(app, options);
  }
}

}  // namespace kelvora
