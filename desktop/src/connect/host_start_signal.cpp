#include "desktop/connect/host_start_signal.h"

#include <utility>

#include <desktop/host/session/host_commands.h>
#include <rc-net/signal_url.h>
#include <runtime/spawn.h>
#include <runtime/text.h>

#include "desktop/connect/active_session.h"
#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {

runtime::Task<runtime::Result<void>> host_start_signal(std::shared_ptr<App> app, runtime::Executor executor,
                                                       std::string code, HostMediaOptions options,
                                                       std::chrono::milliseconds wait_limit, PageEmit emit) {
  auto capture = host_capture_check();
  if (!capture) co_return capture;

  RendezvousCancel cancel = install_rendezvous_cancel(*app);
  std::string url = rc_net::resolve_signal_url();
  std::string trimmed(runtime::trim_unicode(code));
  auto flow = rc_net::host_by_code(std::move(url), std::move(trimmed), wait_limit);
  auto met = co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (!met) co_return std::move(met).take_error();

  co_await replace_active_session(app, met->session);
  start_host_media(executor, app->session_gen, app->capture_res, met->session, std::move(met->events),
                   std::move(options));
  if (emit) runtime::spawn(executor, tell_page_when_viewer_leaves(app, met->session, std::move(emit)));
  co_return runtime::Result<void>();
}

}  // namespace kelvora
