// The page's account, presence and own-device commands, routed from the dispatcher. Each decodes
// its arguments (a refused argument has been answered by the bridge) and runs its body as a task
// of its own that answers when it ends.
#include "startup/account_commands.h"

#include <nlohmann/json.hpp>

#include <runtime/spawn.h>

#include "desktop/account/presence.h"
#include "desktop/account/session_keeper.h"
#include "desktop/account/two_factor.h"
#include "desktop/connect/device_connect.h"
#include "desktop/viewer/viewer_commands.h"
#include "desktop/viewer/viewer_connect.h"

namespace kelvora {

// The session keeper in the startup code, presence_start and auth_submit_totp all take their
// presence settings from here, so the three share one way of reaching the page.
PresenceOptions program_presence_options(const shell::AppHandle& handle, runtime::Executor executor) {
  PresenceOptions options;
  // The handle is captured by copy because the callback travels inside the options into a task
  // that goes on after this call has returned.
  options.supervisor.emit = [handle](std::string_view event, std::string payload) { handle.emit(event, std::move(payload)); };
  options.supervisor.executor = std::move(executor);
  return options;
}

namespace {

// Success carries no value, so the page gets the JSON text null; a failure passes its error on
// unchanged.
void answer_void(const shell::Responder& responder, const runtime::Result<void>& result) {
  if (result) responder.json("null");
  else responder.error(result.error());
}

// Two steps can fail, making the offer and turning it into text. Each failure ends in an error
// answer, so one answer goes out on every path.
void answer_offer(const shell::Responder& responder, const runtime::Result<rc_net::DeviceOffer>& offer) {
  if (!offer) return responder.error(offer.error());
  runtime::Result<std::string> text = rc_net::serialize_device_offer(*offer);
  if (text) responder.json(*text);
  else responder.error(text.error());
}

// Like the tasks below, this takes its arguments by value: the coroutine frame then owns them, and
// nothing in it refers back to the invocation, which need not live until the task resumes.
runtime::Task<void> begin_enroll(std::shared_ptr<App> app, shell::Responder responder) {
  runtime::Result<EnrollResp> enroll = co_await auth_begin_enroll(std::move(app));
  if (enroll) responder.json(enroll_resp_json(*enroll));
  else responder.error(enroll.error());
}

// The options carry the presence settings along, because the account code receives no application
// handle from this call.
runtime::Task<void> submit_totp(std::shared_ptr<App> app, std::string code, TwoFactorOptions options,
                                shell::Responder responder) {
  runtime::Result<AuthStatus> status = co_await auth_submit_totp(std::move(app), std::move(code), std::move(options));
  if (status) responder.json(auth_status_json(*status));
  else responder.error(status.error());
}

// Signing out yields no result to check, so the answer is null once the awaited call has finished.
runtime::Task<void> sign_out(std::shared_ptr<App> app, shell::Responder responder) {
  co_await auth_sign_out(std::move(app));
  responder.json("null");
}

runtime::Task<void> my_devices(std::shared_ptr<App> app, shell::Responder responder) {
  runtime::Result<std::vector<DeviceInfo>> devices = co_await list_my_devices(std::move(app));
  if (devices) responder.json(device_list_json(*devices));
  else responder.error(devices.error());
}

runtime::Task<void> start_presence(std::shared_ptr<App> app, PresenceOptions options, shell::Responder responder) {
  answer_void(responder, co_await presence_start(std::move(app), std::move(options)));
}

runtime::Task<void> stop_presence(std::shared_ptr<App> app, shell::Responder responder) {
  co_await presence_stop(std::move(app));
  responder.json("null");
}

// The answer reports whether the decision was delivered, not what it was: null can follow a
// refusal as well as a permission.
runtime::Task<void> consent(std::shared_ptr<App> app, std::string request_id, bool allow, shell::Responder responder) {
  answer_void(responder, co_await consent_respond(std::move(app), std::move(request_id), allow));
}

// The first half of a two-step connect: the page receives an offer here and later sends its SDP
// through device_answer.
runtime::Task<void> device_begin(std::shared_ptr<App> app, std::string target, std::string totp,
                                 shell::Responder responder) {
  answer_offer(responder, co_await connect_my_device_begin(std::move(app), std::move(target), std::move(totp)));
}

runtime::Task<void> device_answer(std::shared_ptr<App> app, std::string sdp, shell::Responder responder) {
  answer_void(responder, co_await connect_my_device_answer(std::move(app), std::move(sdp)));
}

// Nothing comes from the page here, so what to redial has to be found in the App. The answer is an
// offer, as in device_begin.
runtime::Task<void> device_redial(std::shared_ptr<App> app, shell::Responder responder) {
  answer_offer(responder, co_await redial_my_device(std::move(app)));
}

// Unlike device_begin, this hands the page no offer; it hears only success or the error. The
// environment gives the connection its route back to the page.
runtime::Task<void> device_connect(std::shared_ptr<App> app, ViewerSupervisorEnv env, std::string target,
                                   std::string totp, shell::Responder responder) {
  answer_void(responder, co_await connect_my_device(std::move(app), std::move(env), std::move(target), std::move(totp)));
}

// The body of the named command, or none when the name is not one of these or an argument was
// refused (then answered).
std::optional<runtime::Task<void>> body_of(const std::shared_ptr<App>& app, shell::Invocation& inv,
                                           const runtime::Executor& executor, bool& known) {
  // Set first so that each early return for a refused argument still counts as a recognised
  // command. Only falling through all the names sets it back to false.
  known = true;
  const std::string_view name = inv.command;
  if (name == "auth_begin_enroll") return begin_enroll(app, inv.responder);
  if (name == "auth_submit_totp") {
    auto code = shell::arg<std::string>(inv, "code");
    if (!code) return std::nullopt;
    TwoFactorOptions options;
    options.presence = program_presence_options(inv.app, executor);
    return submit_totp(app, std::move(*code), std::move(options), inv.responder);
  }
  if (name == "list_my_devices") return my_devices(app, inv.responder);
  if (name == "auth_sign_out") return sign_out(app, inv.responder);
  if (name == "presence_start") return start_presence(app, program_presence_options(inv.app, executor), inv.responder);
  if (name == "presence_stop") return stop_presence(app, inv.responder);
  if (name == "consent_respond") {
    auto request_id = shell::arg<std::string>(inv, "requestId");
    if (!request_id) return std::nullopt;
    // The test below asks whether the argument could be decoded, not what it holds. With
    // allow=false the optional is filled, so the test passes and consent receives false.
    auto allow = shell::arg<bool>(inv, "allow");
    if (!allow) return std::nullopt;
    return consent(app, std::move(*request_id), *allow, inv.responder);
  }
  // The two commands share the decoding of target and totp. connect_my_device_begin returns before
  // "frames" is asked for, so only connect_my_device has to supply that channel.
  if (name == "connect_my_device_begin" || name == "connect_my_device") {
    auto target = shell::arg<std::string>(inv, "target");
    if (!target) return std::nullopt;
    auto totp = shell::arg<std::string>(inv, "totp");
    if (!totp) return std::nullopt;
    if (name == "connect_my_device_begin") return device_begin(app, std::move(*target), std::move(*totp), inv.responder);
    if (!shell::arg<shell::Channel>(inv, "frames")) return std::nullopt;  // accepted, never written to
    // A copy for the callback below, which is stored in the environment and can be called after
    // the invocation is gone.
    const shell::AppHandle handle = inv.app;
    ViewerSupervisorEnv env = viewer_supervisor_env(
        app, [handle](std::string_view event) { handle.emit(event, "null"); }, page_host_control(handle));
    return device_connect(app, std::move(env), std::move(*target), std::move(*totp), inv.responder);
  }
  if (name == "connect_my_device_answer") {
    auto sdp = shell::arg<std::string>(inv, "sdp");
    if (!sdp) return std::nullopt;
    return device_answer(app, std::move(*sdp), inv.responder);
  }
  if (name == "redial_my_device") return device_redial(app, inv.responder);
  known = false;
  return std::nullopt;
}

}  // namespace

// The result tells whether the name was recognised, not whether a task started. A consent_respond
// without a usable requestId gives no body, so nothing is spawned, yet true is returned because
// the bridge has already answered.
bool run_account_command(const std::shared_ptr<App>& app, shell::Invocation& inv, const runtime::Executor& executor) {
  bool known = false;
  std::optional<runtime::Task<void>> body = body_of(app, inv, executor, known);
  if (body) runtime::spawn(executor, std::move(*body));
  return known;
}

// This list must hold the same names as body_of. The dispatcher tests the name here and then
// ignores the result of run_account_command, so a name listed only here would be taken as handled
// and never answered, while one found only in body_of would never get there.
bool is_account_command(std::string_view name) {
  for (std::string_view known : {"auth_begin_enroll", "auth_submit_totp", "auth_sign_out", "list_my_devices", "presence_start",
                                 "presence_stop", "consent_respond", "connect_my_device_begin", "connect_my_device",
                                 "connect_my_device_answer", "redial_my_device"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace kelvora
