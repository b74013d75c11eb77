// The one live peer session of either role, and stopping whatever is going on.
#pragma once

#include <memory>

#include <runtime/task.h>

#include "desktop/app/app_state.h"

namespace kelvora {

// Installs `session` as `App.active_session`, then closes the session it displaced and waits
// until that one's peer connection has closed (a close error is ignored). Callers start media
// only after this, so the old connection is gone before the new media start. Never fails.
runtime::Task<void> replace_active_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session);

// Undoes the install of a viewer session whose media could not start: when `session` is still
// the active one it is taken out and the reconnect target forgotten, which is what a connect
// that failed earlier leaves; then the session is closed. Never fails.
runtime::Task<void> withdraw_viewer_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session);

// The page's "stop": empties the reconnect target (ending a redial under way) and the last
// ticket, advances the session generation (the host media of the running generation stop),
// fires the rendezvous cancel, drops a pending device connect and the device socket's stop
// handle, then takes the active session out and waits for it to close. Each step holds one
// field's lock for the step alone. Never fails.
runtime::Task<void> net_stop(std::shared_ptr<App> app);

}  // namespace kelvora
