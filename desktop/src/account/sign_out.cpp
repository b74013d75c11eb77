// auth_sign_out.
#include <utility>

#include "desktop/account/session_keeper.h"
#include "desktop/app/prefs.h"

namespace kelvora {
namespace {

// Asks the server to stop trusting this device: by its identifier, else every entry of the
// trusted list that carries this device's name, one after the other in the list's order. Every
// failure is dropped; a failed revoke by name goes on with the next entry.
runtime::Task<void> revoke_trust(const std::string& session, const std::optional<std::string>& device_id,
                                 const SignOutOptions& o) {
  if (device_id) {
    RequestBody body;
    body["id"] = *device_id;
    body["session"] = session;
    if (co_await api_post<AnyJson>("/auth/trusted-revoke", std::move(body), o.limits)) co_return;
  }
  RequestBody list_body;
  list_body["session"] = session;
  runtime::Result<ListResp> listed = co_await api_post<ListResp>("/auth/trusted-list", std::move(list_body), o.limits);
  if (!listed) co_return;
  const std::string name = device_name();
  for (const auto& d : listed->devices) {
    if (d.name != name) continue;
    RequestBody body;
    body["id"] = d.id;
    body["session"] = session;
    (void)co_await api_post<AnyJson>("/auth/trusted-revoke", std::move(body), o.limits);
  }
}

}  // namespace

runtime::Task<void> auth_sign_out(std::shared_ptr<App> app, SignOutOptions options) {
  std::optional<runtime::Sender<PresenceCommand>> presence = std::exchange(*app->presence_tx.lock(), std::nullopt);
  if (presence) {
    PresenceCommand stop = PresenceStop{};
    (void)co_await presence->send(std::move(stop));
    presence.reset();
  }
  app->last_ticket.lock()->reset();
  std::optional<std::string> session;
  std::optional<std::string> device_id;
  {
    auto auth = app->auth.lock();
    session = auth->session;
    device_id = auth->device_id;
    ++auth->sign_in_epoch;  // from here on, a reply still on its way is not kept
  }
  const bool holds_token = load_device_token(options.stores).has_value();
  if (session && holds_token) co_await revoke_trust(*session, device_id, options);
  clear_device_token(options.stores);
  {
    auto auth = app->auth.lock();
    const std::uint64_t epoch = auth->sign_in_epoch;
    *auth = AuthState{};
    auth->sign_in_epoch = epoch;
  }
}

}  // namespace kelvora
