#include <atomic>
#include <utility>
#include <variant>

#include <rc-net/session.h>

#include "desktop/connect/active_session.h"

namespace kelvora {

runtime::Task<void> net_stop(std::shared_ptr<App> app) {
  app->reconnect_target.lock()->reset();  // a reconnection loop ends at its next check
  app->reconnect_stopped.notify_waiters();  // and a redial under way ends now
  app->last_ticket.lock()->reset();
  app->session_gen->fetch_add(1, std::memory_order_acq_rel);
  {
    auto cancel = app->rendezvous_cancel.lock();
    if (cancel->has_value()) {
      (*cancel)->send(std::monostate{});  // no effect when the command has gone already
      cancel->reset();
    }
  }
  app->pending_connect.lock()->reset();  // its signalling socket goes without a close message
  app->device_ws_stop.lock()->reset();   // dropped unsent: the keep-alive task closes its socket
  std::shared_ptr<rc_net::Session> session = std::exchange(*app->active_session.lock(), nullptr);
  if (session) (void)co_await session->close_session();
}

}  // namespace kelvora
