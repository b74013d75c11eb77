// The page's viewer connects as bridge commands. Each decodes its arguments and gives the body
// to run as a task of its own, which answers once the connect has finished; nothing when an
// argument was refused (the invocation has then been answered with the bridge's error).
//
// Header-only on purpose, like the input commands: it uses the bridge's invocation and argument
// decoding, which belong to the window library, and is compiled where the commands are routed.
//
// The page's `frames` channel is decoded (a call without one is refused) and then dropped: no
// picture is sent on it, the page pulls them through take_frame.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <desktop/shell/invocation.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/viewer_connect.h"

namespace kelvora {

// Tells the page of `handle` each hello's word whether the host plays this viewer's input.
inline std::function<void(bool control)> page_host_control(const shell::AppHandle& handle) {
  return [handle](bool allowed) { handle.emit(kHostControlEvent, host_control_payload(allowed)); };
}

// viewer_connect {offer, frames}: the reply is the answer's SDP text as a JSON string.
inline std::optional<runtime::Task<void>> viewer_connect_command(std::shared_ptr<App> app, shell::Invocation& inv) {
  auto offer = shell::arg<std::string>(inv, "offer");
  if (!offer) return std::nullopt;
  if (!shell::arg<shell::Channel>(inv, "frames")) return std::nullopt;
  ViewerMediaOptions media;
  media.on_host_control = page_host_control(inv.app);
  auto body = [](std::shared_ptr<App> app, std::string offer, ViewerMediaOptions media,
                 shell::Responder responder) -> runtime::Task<void> {
    runtime::Result<std::string> answer = co_await viewer_connect(std::move(app), std::move(offer), std::move(media));
    if (!answer) {
      responder.error(answer.error());
      co_return;
    }
    responder.json(nlohmann::json(*answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  return body(std::move(app), std::move(*offer), std::move(media), inv.responder);
}

// viewer_connect_signal {code, frames}: the reply is null once the media and the link supervisor run;
// the supervisor's events go to the page through the invocation's application handle.
inline std::optional<runtime::Task<void>> viewer_connect_signal_command(std::shared_ptr<App> app,
                                                                        shell::Invocation& inv) {
  auto code = shell::arg<std::string>(inv, "code");
  if (!code) return std::nullopt;
  if (!shell::arg<shell::Channel>(inv, "frames")) return std::nullopt;
  const shell::AppHandle handle = inv.app;
  ViewerSupervisorEnv env = viewer_supervisor_env(
      app, [handle](std::string_view event) { handle.emit(event, "null"); }, page_host_control(handle));
  auto body = [](std::shared_ptr<App> app, ViewerSupervisorEnv env, std::string code,
                 shell::Responder responder) -> runtime::Task<void> {
    runtime::Result<void> joined = co_await viewer_connect_signal(std::move(app), std::move(env), std::move(code));
    if (joined) responder.json("null");
    else responder.error(joined.error());
  };
  return body(std::move(app), std::move(env), std::move(*code), inv.responder);
}

}  // namespace kelvora
