#include "desktop/connect/host_start_signal.h"

#include <utility>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/session/host_commands.h>
#include <rc-net/signal_url.h>
#include <runtime/spawn.h>
#include <runtime/text.h>

#include "desktop/connect/active_session.h"
#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {
namespace {

// The user's consent, then the viewer met under the code.
struct ConsentedMeeting {
  ScreenConsent consent;
  rc_net::MetSession met;
};

runtime::Task<runtime::Result<ConsentedMeeting>> consent_then_meet(platform::DesktopChoice desktop, std::string url,
                                                                   std::string code,
                                                                   std::chrono::milliseconds wait_limit,
                                                                   std::string parent_window) {
  ScreenConsentOptions consent_options;
  consent_options.parent_window = std::move(parent_window);
  runtime::Result<ScreenConsent> consent = co_await ask_screen_consent(std::move(desktop), std::move(consent_options));
  if (!consent) co_return std::move(consent).take_error();
  // The code is withdrawn when the desktop ends the sharing before a viewer came.
  runtime::Result<rc_net::MetSession> met =
      co_await while_shared(consent->portal(), rc_net::host_by_code(std::move(url), std::move(code), wait_limit));
  if (!met) co_return std::move(met).take_error();
  co_return ConsentedMeeting{std::move(*consent), std::move(*met)};
}

}  // namespace

runtime::Task<runtime::Result<void>> host_start_signal(std::shared_ptr<App> app, runtime::Executor executor,
                                                       std::string code, HostMediaOptions options,
                                                       std::chrono::milliseconds wait_limit, PageEmit emit) {
  runtime::Result<platform::DesktopChoice> desktop = co_await decide_hosting();
  if (!desktop) co_return std::move(desktop).take_error();

  RendezvousCancel cancel = install_rendezvous_cancel(*app);
  std::string url = rc_net::resolve_signal_url();
  std::string trimmed(runtime::trim_unicode(code));
  // The dialog of a Wayland session's portal comes first: a refusal shares nothing, and a stop
  // while it is open ends it as it ends the wait for the viewer.
  auto flow = consent_then_meet(std::move(*desktop), std::move(url), std::move(trimmed), wait_limit, dialog_parent(*app));
  auto raced = co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (!raced) co_return std::move(raced).take_error();
  rc_net::MetSession& met = raced->met;

  co_await replace_active_session(app, met.session);
  options.screen = raced->consent.release();
  start_hosted_media(app, executor, met.session, std::move(met.events), std::move(options), emit);
  if (emit) runtime::spawn(executor, tell_page_when_viewer_leaves(app, met.session, std::move(emit)));
  co_return runtime::Result<void>();
}

}  // namespace kelvora
