// The page's five input commands: send_mouse, send_key, send_text, send_scroll and send_res.
// Each decodes its arguments with the bridge's own rules and forwards one control message to
// the active session through the session's in-order queue.
//
// Header-only on purpose: it uses the bridge's argument decoding, which belongs to the window
// library, and is compiled where the commands are routed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <desktop/shell/invocation.h>
#include <rc-net/input_msg.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/input_forwarder.h"

namespace kelvora {

inline bool is_input_command(std::string_view name) {
  return name == "send_mouse" || name == "send_key" || name == "send_text" || name == "send_scroll" ||
         name == "send_res";
}

// The control message the input command's arguments describe, every argument taken unchanged.
// Empty when an argument is missing or undecodable (the invocation has then been answered with
// the bridge's argument error) or when the command is none of the five.
inline std::optional<rc_net::InputMsg> input_command_message(const shell::Invocation& inv) {
  using shell::arg;
  const std::string_view name = inv.command;
  if (name == "send_mouse") {
    auto x = arg<double>(inv, "x");
    if (!x) return std::nullopt;
    auto y = arg<double>(inv, "y");
    if (!y) return std::nullopt;
    auto kind = arg<std::string>(inv, "kind");
    if (!kind) return std::nullopt;
    auto button = arg<std::string>(inv, "button");
    if (!button) return std::nullopt;
    return rc_net::input::Mouse{*x, *y, std::move(*kind), std::move(*button)};
  }
  if (name == "send_key") {
    auto code = arg<std::uint16_t>(inv, "code");
    if (!code) return std::nullopt;
    auto down = arg<bool>(inv, "down");
    if (!down) return std::nullopt;
    return rc_net::input::Key{*code, *down};
  }
  if (name == "send_scroll") {
    auto dx = arg<std::int32_t>(inv, "dx");
    if (!dx) return std::nullopt;
    auto dy = arg<std::int32_t>(inv, "dy");
    if (!dy) return std::nullopt;
    return rc_net::input::Scroll{*dx, *dy};
  }
  if (name == "send_text") {
    auto s = arg<std::string>(inv, "s");
    if (!s) return std::nullopt;
    return rc_net::input::Text{std::move(*s)};
  }
  if (name == "send_res") {
    auto p = arg<std::uint32_t>(inv, "p");
    if (!p) return std::nullopt;
    return rc_net::input::SetRes{*p};
  }
  return std::nullopt;
}

// Runs one input command: decodes it, then queues its message for the active session (its
// sending task runs on `executor`). The reply is null once the message has been sent (or at
// once when no session is active), or the send's error text.
inline void run_input_command(InputForwarder& forwarder, App& app, shell::Invocation& inv,
                              const runtime::Executor& executor) {
  auto msg = input_command_message(inv);
  if (!msg) return;
  forwarder.submit(app, executor, std::move(*msg), [responder = inv.responder](runtime::Result<void> sent) {
    if (sent) responder.json("null");
    else responder.error(sent.error());
  });
}

}  // namespace kelvora
