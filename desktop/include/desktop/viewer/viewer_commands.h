// The page's viewer connects as bridge commands: each decodes its arguments, runs as a task of
// its own and answers once the connect has finished.
//
// Header-only on purpose, like the input commands: it uses the bridge's invocation and argument
// decoding, which belong to the window library, and is compiled where the commands are routed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <desktop/shell/invocation.h>
#include <runtime/spawn.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/viewer_connect.h"

namespace kelvora {

// viewer_connect {offer}: the reply is the answer's SDP text as a JSON string.
inline void run_viewer_connect(std::shared_ptr<App> app, shell::Invocation& inv) {
  auto offer = shell::arg<std::string>(inv, "offer");
  if (!offer) return;
  auto body = [](std::shared_ptr<App> app, std::string offer, shell::Responder responder) -> runtime::Task<void> {
    runtime::Result<std::string> answer = co_await viewer_connect(std::move(app), std::move(offer));
    if (!answer) {
      responder.error(answer.error());
      co_return;
    }
    responder.json(nlohmann::json(*answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  runtime::spawn(inv.app.executor(), body(std::move(app), std::move(*offer), inv.responder));
}

// viewer_connect_signal {code}: the reply is null once the media and the link supervisor run.
inline void run_viewer_connect_signal(std::shared_ptr<App> app, shell::Invocation& inv) {
  auto code = shell::arg<std::string>(inv, "code");
  if (!code) return;
  const shell::AppHandle handle = inv.app;
  ViewerSupervisorEnv env =
      viewer_supervisor_env(app, handle.executor(), [handle](std::string_view event) { handle.emit(event, "null"); });
  auto body = [](std::shared_ptr<App> app, ViewerSupervisorEnv env, std::string code,
                 shell::Responder responder) -> runtime::Task<void> {
    runtime::Result<void> joined = co_await viewer_connect_signal(std::move(app), std::move(env), std::move(code));
    if (joined) responder.json("null");
    else responder.error(joined.error());
  };
  runtime::spawn(handle.executor(), body(std::move(app), std::move(env), std::move(*code), inv.responder));
}

}  // namespace kelvora
