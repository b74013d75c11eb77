/*
 * Installs and withdraws the app's active session. Both functions change the slot under its lock
 * but close the session after the lock is released, so it is not held across the await.
 */
#include "desktop/connect/active_session.h"

#include <utility>

#include <rc-net/session.h>

namespace kelvora {

runtime::Task<void> replace_active_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session) {
  std::shared_ptr<rc_net::Session> displaced;
  {
    auto slot = app->active_session.lock();
    displaced = std::exchange(*slot, std::move(session));
  }
  if (!displaced) co_return;
  (void)co_await displaced->close_session();
}

runtime::Task<void> withdraw_viewer_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session) {
  bool taken = false;
  {
    auto slot = app->active_session.lock();
    // If another session has taken the slot, it stays, and just the given one is closed.
    if (*slot == session) {
      slot->reset();
      taken = true;
    }
  }
  // A newer connect that has installed its session since owns the target now.
  if (taken) app->reconnect_target.lock()->reset();
  (void)co_await session->close_session();
}

}  // namespace kelvora
