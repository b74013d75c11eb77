// The host supervisor and the check of a gone report.
#include "desktop/host/session/host_supervisor.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <desktop/connect/active_session.h>
#include <runtime/select.h>
#include <runtime/spawn.h>
#include <runtime/time.h>

namespace kelvora {
namespace {

bool is_active(App& app, const std::shared_ptr<rc_net::Session>& session) {
  return current_session(app) == session;
}

// RC_PEERGONE_VERIFY exactly "0": end a gone session without checking.
bool verify_skipped() {
  const char* value = std::getenv("RC_PEERGONE_VERIFY");
  return value != nullptr && std::strcmp(value, "0") == 0;
}

void emit(const SupervisorOptions& options, std::string_view event, std::string payload) {
  if (options.emit) options.emit(event, std::move(payload));
}

}  // namespace

runtime::Task<bool> stop_hosted_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session) {
  std::shared_ptr<rc_net::Session> taken;
  {
    // Compared, taken and the generation advanced under one hold of the lock: a session installed
    // after the caller's check is neither taken nor has its media stopped.
    auto slot = app->active_session.lock();
    if (*slot == session) {
      taken = std::exchange(*slot, nullptr);
      app->session_gen->fetch_add(1);
    }
  }
  if (!taken) co_return false;
  (void)co_await taken->close_session();
  co_return true;
}

runtime::Task<void> end_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                const SupervisorOptions& options) {
  (void)co_await stop_hosted_session(std::move(app), std::move(session));
  emit(options, "control-ended", "null");
}

runtime::Task<void> end_when_desktop_stops(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                           std::shared_ptr<platform::PortalSession> portal, PageEmit emit,
                                           LogFn log) {
  auto ended = co_await runtime::select(desktop_ended_sharing(std::move(portal)), session->wait_closed());
  if (ended.index() != 0) co_return;
  log(desktop_ended_line(std::get<0>(ended)));
  if (co_await stop_hosted_session(std::move(app), std::move(session)) && emit)
    emit(kSharingStoppedEvent, "null");
}

std::function<void(bool control)> tell_page_control(const std::shared_ptr<App>& app,
                                                    const std::shared_ptr<rc_net::Session>& session, PageEmit emit,
                                                    std::function<void()> when_allowed) {
  return [app = std::weak_ptr<App>(app), session = std::weak_ptr<rc_net::Session>(session), emit = std::move(emit),
          when_allowed = std::move(when_allowed)](bool control) {
    const std::shared_ptr<App> live_app = app.lock();
    const std::shared_ptr<rc_net::Session> live = session.lock();
    if (!live_app || !live || !is_active(*live_app, live) || live->is_closed()) return;
    if (control) {
      if (when_allowed) when_allowed();
    } else if (emit) {
      emit(kControlNotAllowedEvent, "null");
    }
  };
}

void start_hosted_media(const std::shared_ptr<App>& app, const runtime::Executor& executor,
                        const std::shared_ptr<rc_net::Session>& session, rc_net::PeerEventReceiver events,
                        HostMediaOptions media, PageEmit emit, std::function<void()> when_allowed) {
  media.on_control_known = tell_page_control(app, session, emit, std::move(when_allowed));
  if (media.screen.portal)
    runtime::spawn(executor, end_when_desktop_stops(app, session, media.screen.portal, std::move(emit), media.log));
  start_host_media(executor, app->session_gen, app->capture_res, session, std::move(events), std::move(media));
}

namespace {

runtime::Task<void> peer_gone(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                              const SupervisorOptions& options) {
  if (!is_active(*app, session)) {
    options.log("[host] stale peer-gone ignored (a newer session is live)");
    (void)co_await session->close_session();
    co_return;
  }
  if (verify_skipped() || session->is_closed()) {
    options.log("[host] session ended (peer gone)");
    co_await end_session(std::move(app), std::move(session), options);
    co_return;
  }
  options.log("[host] peer-gone - verifying against the transport");
  runtime::spawn(options.executor, peer_gone_watcher(std::move(app), std::move(session), options));
}

void incoming_connect(App& app, presence_event::IncomingConnect connect, const SupervisorOptions& options) {
  std::optional<runtime::Sender<PresenceCommand>> presence = *app.presence_tx.lock();
  if (presence) {
    // The presence loop may itself be waiting for room in the event queue that this task
    // drains, so the consent never holds this task up: when the command queue is full it is
    // handed to a task of its own that waits for room. A loop that is gone drops it.
    auto refused = presence->try_send(PresenceConsent{connect.request_id, true});
    if (refused && refused->reason == runtime::TrySendError<PresenceCommand>::Reason::full) {
      runtime::spawn(options.executor,
                     [](runtime::Sender<PresenceCommand> to, PresenceCommand consent) -> runtime::Task<void> {
                       (void)co_await to.send(std::move(consent));
                     }(*presence, std::move(refused->item)));
    }
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["from"] = connect.from;  // as text, whatever it holds
  emit(options, "incoming-connect-auto", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

runtime::Task<void> peer_gone_watcher(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                      SupervisorOptions options) {
  (void)co_await runtime::select(session->wait_closed(), runtime::sleep(options.verify_wait));
  if (session->is_connected()) {
    options.log(fmt::format("[host] peer-gone ignored - media still connected after {}s", options.verify_wait.count()));
    co_await session->wait_closed();
  }
  if (!is_active(*app, session)) co_return;
  options.log("[host] session ended (transport gone) - capture stopped");
  co_await end_session(std::move(app), std::move(session), options);
}

runtime::Task<void> tell_page_when_viewer_leaves(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                                 PageEmit emit) {
  co_await session->wait_closed();
  // A stop empties the slot, and a newer connect puts its session there, before either closes
  // this one: finding it still active means it closed by itself.
  if (!is_active(*app, session)) co_return;
  if (emit) emit("control-ended", "null");
}

runtime::Task<void> host_supervisor(std::shared_ptr<App> app, runtime::Receiver<PresenceEvent> events,
                                    SupervisorOptions options) {
  while (std::optional<PresenceEvent> event = co_await events.recv()) {
    if (auto* registered = std::get_if<presence_event::Registered>(&*event)) {
      app->auth.lock()->device_id = std::move(registered->device_id);
    } else if (auto* connect = std::get_if<presence_event::IncomingConnect>(&*event)) {
      incoming_connect(*app, std::move(*connect), options);
    } else if (auto* started = std::get_if<presence_event::SessionStarted>(&*event)) {
      co_await replace_active_session(app, started->session);
      HostMediaOptions media = options.media_options ? options.media_options() : HostMediaOptions{};
      media.screen = started->consent.release();
      // The banner says the device is being controlled only when its input is played.
      start_hosted_media(app, options.executor, started->session, std::move(started->events), std::move(media),
                         options.emit, [emit = options.emit] {
                           if (emit) emit("being-controlled", R"({"from":"a device"})");
                         });
    } else if (auto* gone = std::get_if<presence_event::PeerGone>(&*event)) {
      co_await peer_gone(app, std::move(gone->session), options);
    }
  }
}

}  // namespace kelvora
