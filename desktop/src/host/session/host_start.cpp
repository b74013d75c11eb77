// host_start: the manual host session, from the capture check to the offer.
#include <rc-net/session_setup.h>

#include <desktop/connect/active_session.h>
#include <desktop/host/session/host_commands.h>
#include <runtime/spawn.h>

namespace kelvora {

runtime::Task<runtime::Result<std::string>> host_start(std::shared_ptr<App> app, runtime::Executor executor,
                                                      HostMediaOptions options, PageEmit emit) {
  if (options.screen.desktop) {
    if (runtime::Result<void> capture = host_capture_check(*options.screen.desktop); !capture)
      co_return std::move(capture).take_error();
  } else {
    runtime::Result<platform::DesktopChoice> desktop = co_await decide_hosting();
    if (!desktop) co_return std::move(desktop).take_error();
    options.screen.desktop = std::move(*desktop);
  }
  // No STUN or TURN on the manual path: the offer carries the local candidates only.
  std::vector<rtc::IceServer> no_servers;
  runtime::Result<rc_net::SessionSetup> setup = co_await rc_net::host_offer(std::move(no_servers));
  if (!setup) co_return std::move(setup).take_error();
  co_await replace_active_session(app, setup->session);
  options.on_control_known = tell_page_control(app, setup->session, emit);
  if (options.screen.portal)
    runtime::spawn(executor, end_when_desktop_stops(app, setup->session, options.screen.portal, emit, options.log));
  start_host_media(executor, app->session_gen, app->capture_res, setup->session, std::move(setup->events),
                   std::move(options));
  if (emit) runtime::spawn(executor, tell_page_when_viewer_leaves(app, setup->session, std::move(emit)));
  co_return std::move(setup->sdp);
}

}  // namespace kelvora
