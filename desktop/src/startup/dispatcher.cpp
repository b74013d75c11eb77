/*
 * Routes each command of the page by its name to the code that answers it. Short commands read or
 * change the preferences, the frame slot or the App and answer before the call returns. Longer
 * ones decode their arguments, obtain an executor and spawn a coroutine that owns copies of what
 * it needs and answers through its own responder when it ends. Account and input commands are
 * recognised by their name lists and passed on. A false result means the name was not recognised
 * and nothing was answered, so the caller still has to deal with the invocation.
 */
#include "desktop/startup/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <runtime/spawn.h>
#include <runtime/text.h>

#include "desktop/account/google_sign_in.h"
#include "desktop/app/engine_status.h"
#include "desktop/connect/active_session.h"
#include "desktop/connect/host_start_signal.h"
#include "desktop/host/capture/screen_consent.h"
#include "desktop/host/session/host_commands.h"
#include "desktop/viewer/input_commands.h"
#include "desktop/viewer/viewer_commands.h"
#include "desktop/app/log.h"
#include "desktop/app/prefs.h"
#include "startup/account_commands.h"

namespace kelvora {
namespace {

// The limit handed to utf8_prefix when a nickname is stored.
constexpr std::size_t kNicknameChars = 40;

// Quotes and escapes a text as a JSON string. With the replace handler, invalid UTF-8 becomes the
// replacement character; the default handler would throw, and the command would end without this
// answer.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The kind of a page line that shows a text of the host, as the page writes them; none for the
// page's own lines.
std::optional<std::string_view> host_text_kind(std::string_view line) {
  // The order of the three tests does not matter, since no line can match two of them: "host abr:
  // 900" has a space where "host: " needs its colon.
  if (line.starts_with("host: ")) return "the host's \"hi\" texts";
  if (line.starts_with("host abr: ")) return "the host's \"abr\" texts";
  if (line.starts_with("host cc: ")) return "the host's \"cc\" texts";
  return std::nullopt;
}

// Loads the stored preferences and changes one field, so the other settings survive the save.
void set_device_nickname(shell::Invocation& inv) {
  const auto name = shell::arg<std::string>(inv, "name");
  if (!name) return;
  Prefs prefs = load_prefs();
  // Trimming comes before the cut, so leading blanks do not use up the limit.
  prefs.device_nickname = std::string(runtime::utf8_prefix(runtime::trim_unicode(*name), kNicknameChars));
  if (auto saved = save_prefs(prefs); !saved) {
    inv.responder.error(fmt::format("could not save preferences: {}", saved.error()));
    return;
  }
  // The answer is what device_name() gives after the save, not the argument, so the page shows the
  // name the program really uses.
  inv.responder.json(json_string(device_name()));
}

// Both arguments are decoded before anything changes, so a refused one leaves the service and the
// preferences as they were.
void prefs_set(const Dispatcher& d, shell::Invocation& inv) {
  const auto auto_available = shell::arg<bool>(inv, "autoAvailable");
  if (!auto_available) return;
  const auto autostart = shell::arg<bool>(inv, "autostart");
  if (!autostart) return;
  if (!d.autostart) {
    inv.responder.error("could not change launch-at-login: the launch-at-login service is not available");
    return;
  }
  // The service is switched before the preferences are written. When switching fails, the stored
  // autostart value stays as it was and does not claim a change that never took place.
  const auto switched = *autostart ? d.autostart->enable() : d.autostart->disable();
  if (!switched) {
    inv.responder.error(fmt::format("could not change launch-at-login: {}", switched.error()));
    return;
  }
  Prefs prefs = load_prefs();
  prefs.auto_available = *auto_available;
  prefs.autostart = *autostart;
  if (auto saved = save_prefs(prefs); !saved) {
    inv.responder.error(fmt::format("could not save preferences: {}", saved.error()));
    return;
  }
  inv.responder.json(prefs_to_compact_json(prefs));
}

// The page polls for pictures. When the slot has none to give, the answer is an empty byte
// sequence and not an error, so the page has to check the length.
void take_frame(App& app, shell::Invocation& inv) {
  auto jpeg = app.frame_slot->pull();
  inv.responder.bytes(jpeg ? std::move(*jpeg) : std::vector<std::uint8_t>{});
}

// A page's line becomes one log entry of at most a few hundred characters (its line breaks are
// escaped where lines are written); the lines of the host's texts are limited per kind.
void viewer_log(const Dispatcher& d, shell::Invocation& inv) {
  const auto line = shell::arg<std::string>(inv, "line");
  if (!line) return;
  // One reading of the clock serves both the reports and the admission, so both judge the limits
  // at the same moment.
  const auto now = d.clock();
  // Pending reports are written before the new line, and on every call, even when that line has no
  // kind or is not admitted.
  for (const std::string& report : d.host_text_lines->reports(now)) log_and_print(report);
  const auto kind = host_text_kind(*line);
  // A line without a kind passes through the first half of the test and never touches the limiter;
  // only host texts count against their kind. A line that is held back is still answered with null
  // below.
  if (!kind || d.host_text_lines->admit(*kind, now)) log_and_print(fmt::format("[viewer] {}", outside_text(*line)));
  inv.responder.json("null");
}

// Each value is reset under its own lock, held only for that statement, so the two locks are never
// held together. Both resets also work when nothing is pending.
void connect_my_device_abort(App& app, shell::Invocation& inv) {
  app.pending_connect.lock()->reset();  // dropping it closes its signalling socket
  app.reconnect_target.lock()->reset();
  inv.responder.json("null");
}

// Where an asynchronous command runs as a task of its own; empty (and the invocation answered)
// when there is no runtime to run it.
runtime::Executor command_executor(const Dispatcher& d, shell::Invocation& inv) {
  // An executor set on the dispatcher takes precedence over the one of the application.
  runtime::Executor executor = d.executor ? d.executor : inv.app.executor();
  if (!executor) {
    inv.responder.error(fmt::format("command {} cannot run: the asynchronous runtime is not running", inv.command));
  }
  return executor;
}

// The App is taken as a shared pointer, which keeps it alive while the task is suspended.
runtime::Task<void> net_stop_command(std::shared_ptr<App> app, shell::Responder responder) {
  co_await net_stop(std::move(app));
  responder.json("null");
}

// The page hears "control-ended" when a session it started as host closes without its own stop.
PageEmit page_emit(const shell::AppHandle& handle) {
  return [handle](std::string_view event, std::string payload) { handle.emit(event, std::move(payload)); };
}

runtime::Task<void> host_start_signal_command(std::shared_ptr<App> app, runtime::Executor executor, std::string code,
                                              PageEmit emit, shell::Responder responder) {
  auto started = co_await host_start_signal(std::move(app), std::move(executor), std::move(code), {},
                                            rc_net::kRendezvousWait, std::move(emit));
  if (started) responder.json("null");
  else responder.error(started.error());
}

// The argument is decoded before the executor is asked for. Each of the two steps answers its own
// failure and returns, so an invocation never gets two answers.
void host_start_signal_invoked(const Dispatcher& d, shell::Invocation& inv) {
  auto code = shell::arg<std::string>(inv, "code");
  if (!code) return;
  auto executor = command_executor(d, inv);
  if (!executor) return;
  runtime::spawn(executor,
                 host_start_signal_command(d.app, executor, std::move(*code), page_emit(inv.app), inv.responder));
}

// The manual host start asks for the user's consent first; its portal session goes with the
// host media that host_start starts for the session it makes.
runtime::Task<void> host_start_command(std::shared_ptr<App> app, runtime::Executor executor, PageEmit emit,
                                       shell::Responder responder) {
  ScreenConsentOptions consent_options;
  // The parent window is read while app still holds the pointer; app is moved away in the
  // host_start call further down.
  consent_options.parent_window = dialog_parent(*app);
  runtime::Result<ScreenConsent> consent = co_await ask_hosting_consent(std::move(consent_options));
  // Without consent the task ends here, before host_start is called, so no session is made.
  if (!consent) {
    responder.error(consent.error());
    co_return;
  }
  HostMediaOptions media;
  // release() hands the granted screen over to the media options, which then travel into
  // host_start with it.
  media.screen = consent->release();
  runtime::Result<std::string> offer = co_await host_start(std::move(app), std::move(executor), std::move(media),
                                                           std::move(emit));
  // The offer is plain text, so it has to be quoted as a JSON string before it can be an answer.
  if (offer) responder.json(json_string(*offer));
  else responder.error(offer.error());
}

runtime::Task<void> host_finish_command(std::shared_ptr<App> app, std::string answer, shell::Responder responder) {
  runtime::Result<void> done = co_await host_finish(std::move(app), std::move(answer));
  if (done) responder.json("null");
  else responder.error(done.error());
}

void host_start_invoked(const Dispatcher& d, shell::Invocation& inv) {
  auto executor = command_executor(d, inv);
  if (!executor) return;
  runtime::spawn(executor, host_start_command(d.app, executor, page_emit(inv.app), inv.responder));
}

void host_finish_invoked(const Dispatcher& d, shell::Invocation& inv) {
  auto answer = shell::arg<std::string>(inv, "answer");
  if (!answer) return;
  auto executor = command_executor(d, inv);
  if (!executor) return;
  runtime::spawn(executor, host_finish_command(d.app, std::move(*answer), inv.responder));
}

runtime::Task<void> auth_sign_in_command(std::shared_ptr<App> app, GoogleSignIn options, shell::Responder responder) {
  auto status = co_await auth_sign_in(std::move(app), std::move(options));
  if (status) responder.json(auth_status_json(*status));
  else responder.error(status.error());
}

void auth_sign_in_invoked(const Dispatcher& d, shell::Invocation& inv) {
  auto executor = command_executor(d, inv);
  if (!executor) return;
  // The configured options are copied, not moved, because the dispatcher is const and must serve
  // later sign-ins with them too. Without a configuration the defaults apply.
  GoogleSignIn options = d.google_sign_in ? *d.google_sign_in : GoogleSignIn{};
  runtime::spawn(executor, auth_sign_in_command(d.app, std::move(options), inv.responder));
}

// The viewer's connect commands hand back their body once their arguments are decoded.
void spawn_body(const Dispatcher& d, shell::Invocation& inv, std::optional<runtime::Task<void>> body) {
  // An empty body leaves nothing to run, and no executor is asked for, so command_executor cannot
  // add an answer of its own.
  if (!body) return;
  auto executor = command_executor(d, inv);
  if (!executor) return;
  // The body is moved into the spawned task. If there was no executor, it is destroyed unspawned
  // when this function returns, and the error from command_executor is the answer.
  runtime::spawn(executor, std::move(*body));
}

}  // namespace

// Returns true for each recognised name, also when the command failed or its argument was refused,
// because the answer is then given elsewhere. A new command needs its branch here or an entry in
// one of the two name lists.
bool Dispatcher::operator()(shell::Invocation& inv) const {
  const std::string_view name = inv.command;
  if (name == "engine_status") {
    inv.responder.json(engine_status_json(*app));
  } else if (name == "set_device_nickname") {
    set_device_nickname(inv);
  } else if (name == "auth_status") {
    inv.responder.json(auth_status_json(auth_snapshot(*app)));
  } else if (name == "prefs_get") {
    inv.responder.json(prefs_to_compact_json(load_prefs()));
  } else if (name == "prefs_set") {
    prefs_set(*this, inv);
  } else if (name == "take_frame") {
    take_frame(*app, inv);
  } else if (name == "viewer_log") {
    viewer_log(*this, inv);
  } else if (name == "connect_my_device_abort") {
    connect_my_device_abort(*app, inv);
  } else if (name == "auth_sign_in") {
    auth_sign_in_invoked(*this, inv);
  } else if (name == "net_stop") {
    if (auto executor = command_executor(*this, inv)) runtime::spawn(executor, net_stop_command(app, inv.responder));
  } else if (name == "host_start_signal") {
    host_start_signal_invoked(*this, inv);
  } else if (name == "host_start") {
    host_start_invoked(*this, inv);
  } else if (name == "host_finish") {
    host_finish_invoked(*this, inv);
  } else if (name == "viewer_connect") {
    spawn_body(*this, inv, viewer_connect_command(app, inv));
  } else if (name == "viewer_connect_signal") {
    spawn_body(*this, inv, viewer_connect_signal_command(app, inv));
  } else if (is_account_command(name)) {
    // The result can be ignored because is_account_command has already matched the name.
    if (auto executor = command_executor(*this, inv)) run_account_command(app, inv, executor);
  } else if (is_input_command(name)) {
    if (auto executor = command_executor(*this, inv)) run_input_command(*input_forwarder, *app, inv, executor);
  } else {
    return false;
  }
  return true;
}

}  // namespace kelvora
