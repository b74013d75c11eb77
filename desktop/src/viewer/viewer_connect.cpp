/*
 * Sets up a viewing session, by answering an offer or by meeting the host through a code, and
 * hands it to the app as the active one. The offer path starts media itself and leaves no
 * reconnect target. The code path stores a target and puts the session under a supervisor, which
 * works through the callbacks of the environment built here.
 */
#include "desktop/viewer/viewer_connect.h"

#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <rc-net/session_setup.h>
#include <rc-net/signal/code_flows.h>
#include <rc-net/signal_url.h>
#include <runtime/text.h>

#include "desktop/connect/active_session.h"
#include "desktop/connect/device_connect.h"
#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {

runtime::Task<runtime::Result<std::string>> viewer_connect(std::shared_ptr<App> app, std::string offer,
                                                           ViewerMediaOptions media) {
  std::vector<rtc::IceServer> no_servers;
  runtime::Result<rc_net::SessionSetup> answered = co_await rc_net::viewer_answer(std::move(no_servers), std::move(offer));
  if (!answered) co_return std::move(answered).take_error();
  rc_net::SessionSetup setup = std::move(*answered);

  // Emptied before the new session goes in, so a supervisor still waiting to redial an earlier one
  // finds no target and stops.
  app->reconnect_target.lock()->reset();
  co_await replace_active_session(app, setup.session);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::Result<void> started =
      start_viewer_media(executor, setup.session, std::move(setup.events), app->frame_slot, std::move(media));
  if (!started) {
    co_await withdraw_viewer_session(app, setup.session);
    co_return std::move(started).take_error();
  }
  co_return std::move(setup.sdp);
}

runtime::Task<runtime::Result<void>> viewer_connect_signal(std::shared_ptr<App> app, ViewerSupervisorEnv supervision,
                                                           std::string code) {
  RendezvousCancel cancel = install_rendezvous_cancel(*app);
  std::string trimmed(runtime::trim_unicode(code));
  runtime::Task<runtime::Result<rc_net::MetSession>> flow = rc_net::view_by_code(rc_net::resolve_signal_url(), trimmed);
  runtime::Result<rc_net::MetSession> met = co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (!met) co_return std::move(met).take_error();

  *app->reconnect_target.lock() = ReconnectByCode{trimmed};
  // The target is stored by now: the supervisor redials from it and takes an empty one for a stop
  // by the user.
  co_return co_await install_supervised_session(app, std::move(supervision), met->session, std::move(met->events));
}

namespace {

// Dials a stored target again. A code goes through the same rendezvous as the first connect and
// brings no device part; anything else must be ReconnectOwnDevice, as std::get throws otherwise,
// so a new kind of target needs its own branch here.
runtime::Task<runtime::Result<RestoredSession>> redial_target(std::shared_ptr<App> app, ReconnectTarget target) {
  if (auto* by_code = std::get_if<ReconnectByCode>(&target)) {
    runtime::Result<rc_net::MetSession> met = co_await rc_net::view_by_code(rc_net::resolve_signal_url(), by_code->code);
    if (!met) co_return std::move(met).take_error();
    co_return RestoredSession{std::move(met->session), std::move(met->events), std::nullopt};
  }
  co_return co_await redial_own_device(std::move(app), std::get<ReconnectOwnDevice>(std::move(target)));
}

}  // namespace

ViewerSupervisorEnv viewer_supervisor_env(std::shared_ptr<App> app, std::function<void(std::string_view)> emit,
                                          std::function<void(bool control)> host_control) {
  ViewerSupervisorEnv env;
  env.app = app;
  env.emit = std::move(emit);
  // Passes app on as a parameter, so the coroutine holds its own share and does not depend on this
  // lambda staying alive.
  env.redial = [app](ReconnectTarget target) { return redial_target(app, std::move(target)); };
  // The host's texts (heartbeats every few seconds) keep a still screen from passing for a dead link.
  env.host_messages = [](const rc_net::Session& session) { return session.texts_received(); };
  // Called for the first session and again for each restored one, so host_control is copied into
  // the options, not moved.
  env.start_media = [app, host_control = std::move(host_control)](const runtime::Executor& executor,
                                                                   std::shared_ptr<rc_net::Session> session,
                                                                   rc_net::PeerEventReceiver events) {
    ViewerMediaOptions media;
    media.on_host_control = host_control;
    return start_viewer_media(executor, std::move(session), std::move(events), app->frame_slot, std::move(media));
  };
  return env;
}

}  // namespace kelvora
