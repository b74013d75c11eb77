// host_start: the manual host session, from the capture check to the offer.
#include <rc-net/session_setup.h>

#include <desktop/connect/active_session.h>
#include <desktop/host/session/host_commands.h>
#include <runtime/spawn.h>

namespace kelvora {

runtime::Task<runtime::Result<std::string>> host_start(std::shared_ptr<App> app, runtime::Executor executor,
                                                      HostMediaOptions options, PageEmit emit) {
  // A consent carries the decision it was asked under; without one the session is decided here.
  if (!options.screen.desktop) {
    runtime::Result<platform::DesktopChoice> desktop = co_await decide_hosting();
    if (!desktop) co_return std::move(desktop).take_error();
    options.screen.desktop = std::move(*desktop);
  }
  // No STUN or TURN on the manual path: the offer carries the local candidates only.
  std::vector<rtc::IceServer> no_servers;
  runtime::Result<rc_net::SessionSetup> setup = co_await rc_net::host_offer(std::move(no_servers));
  if (!setup) co_return std::move(setup).take_error();
  co_await replace_active_session(app, setup->session);
  start_hosted_media(app, executor, setup->session, std::move(setup->events), std::move(options), emit);
  if (emit) runtime::spawn(executor, tell_page_when_viewer_leaves(app, setup->session, std::move(emit)));
  co_return std::move(setup->sdp);
}

}  // namespace kelvora
