/*
 * Hands over the latest picture through a one-place slot and takes snapshots of shared application
 * state, each part read under its own lock. A published picture replaces an unread one, and a pull
 * empties the slot.
 */
#include "desktop/app/app_state.h"

#include <nlohmann/json.hpp>

#include <rc-net/signal/device_flows.h>
#include <runtime/time.h>

namespace kelvora {

void PendingConnectDrop::operator()(rc_net::PendingDeviceConnect* pending) const { delete pending; }

// The stamp is stored while the picture's lock is held, so whoever pulls the picture sees its
// stamp too.
void FrameSlot::publish(std::vector<std::uint8_t> jpeg) {
  auto slot = latest_jpeg.lock();
  *slot = std::move(jpeg);
  last_frame_ms.store(runtime::unix_time_ms(), std::memory_order_relaxed);
}

std::optional<std::vector<std::uint8_t>> FrameSlot::pull() {
  // Stamped before the slot is looked at, so a pull that finds no picture counts too.
  pulled_ms.store(runtime::unix_time_ms(), std::memory_order_relaxed);
  auto slot = latest_jpeg.lock();
  std::optional<std::vector<std::uint8_t>> out = std::move(*slot);
  // Moving from an optional leaves it engaged, so without the reset the next pull would return an
  // emptied vector instead of nothing.
  slot->reset();
  return out;
}

std::string auth_status_json(const AuthStatus& s) {
  nlohmann::ordered_json j;
  j["signed_in"] = s.signed_in;
  j["email"] = s.email;
  j["enrolled"] = s.enrolled;
  j["has_session"] = s.has_session;
  j["advertising"] = s.advertising;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<rc_net::Session> current_session(App& app) { return *app.active_session.lock(); }

AuthStatus auth_snapshot(App& app) {
  AuthStatus status;
  {
    auto auth = app.auth.lock();
    status.email = auth->email;
    status.enrolled = auth->enrolled;
    status.signed_in = auth->id_token.has_value() || auth->session.has_value();
    status.has_session = auth->session.has_value();
  }
  // Read after the auth lock is released, so the two locks are never held together.
  status.advertising = app.presence_tx.lock()->has_value();
  return status;
}

}  // namespace kelvora
