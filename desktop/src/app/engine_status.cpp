/*
 * Reports the build, the signalling address, the log path and the session state as one line of
 * JSON.
 */
#include "desktop/app/engine_status.h"

#include <nlohmann/json.hpp>

#include <rc-net/session.h>
#include <rc-net/signal_url.h>

#include "desktop/app/log.h"
#include "desktop/app/version.h"

namespace kelvora {

std::string engine_status_json(App& app) {
  const std::shared_ptr<rc_net::Session> session = current_session(app);
  nlohmann::ordered_json j;
  j["product"] = kProduct;
  j["version"] = kVersion;
  j["platform"] = kPlatform;
  j["can_host"] = true;
  j["signal_url"] = rc_net::resolve_signal_url();
  j["log_path"] = log_path();
  j["build"] = kBuild;
  // A session that has closed but still sits in the active slot counts as inactive.
  j["session_active"] = session != nullptr && !session->is_closed();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvora
