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

}  // namespace kelvora
