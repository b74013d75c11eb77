#include "desktop/app/harness.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/session/host_commands.h>
#include <desktop/host/session/host_media.h>
#include <rc-net/signal_url.h>
#include <runtime/result.h>
#include <runtime/text.h>
#include <runtime/time.h>

#include "desktop/app/log.h"
#include "desktop/connect/active_session.h"
#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {
namespace {

// One rendezvous under a fresh cancel: `net_stop`, or a newer rendezvous of the page or of this
// task, ends it with "cancelled". The code is used trimmed; the caller logs it as read.
template <class Flow>
runtime::Task<runtime::Result<rc_net::MetSession>> rendezvous(const HarnessEnv& env, const std::string& code,
                                                              Flow flow) {
  RendezvousCancel cancel = install_rendezvous_cancel(*env.app);
  std::string url = rc_net::resolve_signal_url();
  std::string trimmed(runtime::trim_unicode(code));
  runtime::Task<runtime::Result<rc_net::MetSession>> met = flow(std::move(url), std::move(trimmed), env.rendezvous_wait);
  runtime::Result<rc_net::MetSession> result = co_await race_with_cancel(env.app, std::move(cancel), std::move(met));
  co_return result;
}

// The start of a pass of the host role: the capture check and the user's consent.
runtime::Task<runtime::Result<ScreenConsent>> host_pass_start(const HarnessEnv& env) {
  ScreenConsentOptions consent;
  consent.parent_window = dialog_parent(*env.app);
  co_return co_await ask_hosting_consent(std::move(consent));
}

// The rest of a pass: the rendezvous (given up when the desktop ends the sharing meanwhile), the
// session made the active one with its media, then the wait for its end. An error is the pass's
// failure.
runtime::Task<runtime::Result<void>> host_pass(const HarnessEnv& env, const std::string& code, ScreenConsent consent) {
  runtime::Result<rc_net::MetSession> met =
      co_await while_shared(consent.portal(), rendezvous(env, code, rc_net::host_by_code));
  if (!met) co_return std::move(met).take_error();

  co_await replace_active_session(env.app, met->session);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  if (env.start_host_media) {
    env.start_host_media(executor, met->session, std::move(met->events));
  } else {
    HostMediaOptions media;
    media.screen = consent.release();
    start_hosted_media(env.app, executor, met->session, std::move(met->events), std::move(media), {});
  }
  env.log("[harness] autohost: viewer connected");

  // The session the role waits on is whatever is active now: when the page or a stop has
  // already replaced or taken it, there is nothing to wait for and no end to report.
  met->session.reset();
  if (std::shared_ptr<rc_net::Session> active = current_session(*env.app)) {
    co_await active->wait_closed();
    env.log("[harness] autohost: session ended - re-listening");
  }
  co_return runtime::Result<void>();
}

runtime::Task<void> host_role(HarnessEnv env, std::string code) {
  for (;;) {
    env.log(fmt::format("[harness] autohost: sharing under code {}", code));
    runtime::Result<ScreenConsent> started = co_await host_pass_start(env);
    if (!started) {
      env.log(fmt::format("[harness] autohost failed: {}", outside_text(started.error())));
      co_await runtime::sleep(std::max(env.pause, env.start_pause));
      continue;
    }
    runtime::Result<void> pass = co_await host_pass(env, code, std::move(*started));
    if (pass) continue;  // straight back to listening
    env.log(fmt::format("[harness] autohost failed: {}", outside_text(pass.error())));
    co_await runtime::sleep(env.pause);
  }
}

// One attempt of the viewer role; on success the session is the active one with its media and
// supervisor running.
runtime::Task<runtime::Result<void>> viewer_attempt(const HarnessEnv& env, const std::string& code) {
  runtime::Result<rc_net::MetSession> met = co_await rendezvous(env, code, rc_net::view_by_code);
  if (!met) co_return std::move(met).take_error();

  *env.app->reconnect_target.lock() = ReconnectByCode{std::string(runtime::trim_unicode(code))};
  co_await replace_active_session(env.app, met->session);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // A media start that fails has logged why; the attempt has failed and leaves nothing installed.
  runtime::Result<void> media = env.supervision.start_media(executor, met->session, std::move(met->events));
  if (!media) {
    co_await withdraw_viewer_session(env.app, met->session);
    co_return media;
  }
  spawn_viewer_supervisor(executor, env.supervision, met->session);
  co_return runtime::Result<void>();
}

runtime::Task<void> viewer_role(HarnessEnv env, std::string code) {
  for (std::int32_t attempt = 1; attempt <= HARNESS_ATTEMPTS; ++attempt) {
    env.log(fmt::format("[harness] autoview: connecting to code {} (attempt {})", code, attempt));
    runtime::Result<void> joined = co_await viewer_attempt(env, code);
    if (joined) {
      env.log("[harness] autoview: connected");
      co_return;
    }
    env.log(fmt::format("[harness] autoview failed: {}", outside_text(joined.error())));
    co_await runtime::sleep(env.pause);
  }
}

}  // namespace

std::optional<HarnessRole> harness_role() {
  if (auto code = runtime::env_text("RC_AUTOHOST")) return HarnessRole{HarnessRoleKind::host, std::move(*code)};
  if (auto code = runtime::env_text("RC_AUTOVIEW")) return HarnessRole{HarnessRoleKind::viewer, std::move(*code)};
  return std::nullopt;
}

runtime::Task<void> run_harness(HarnessEnv env) {
  std::optional<HarnessRole> role = harness_role();
  if (!role) co_return;
  if (role->kind == HarnessRoleKind::host) {
    co_await host_role(std::move(env), std::move(role->code));
  } else {
    co_await viewer_role(std::move(env), std::move(role->code));
  }
}

}  // namespace kelvora
