// The back end's identity and state as the page asks for it at start.
#pragma once

#include <string>

#include "desktop/app/app_state.h"

namespace kelvora {

// The compact JSON object {product, version, platform, can_host, signal_url, log_path,
// build, session_active}, members in this order.
std::string engine_status_json(App& app);

}  // namespace kelvora
