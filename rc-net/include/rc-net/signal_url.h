// The rendezvous server's WebSocket address.
#pragma once

#include <string>

namespace rc_net {

// RC_SIGNAL_URL exactly as set (also when empty) when it holds valid UTF-8 text, else the
// built-in default. Read anew on every call.
std::string resolve_signal_url();

}  // namespace rc_net
