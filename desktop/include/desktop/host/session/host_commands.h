// The page's commands that make this machine the host of a session by hand: host_start builds
// the host's peer session, makes it the active one, starts its media and answers with the SDP
// offer for the user to copy; host_finish applies the viewer's answer pasted back.
#pragma once

#include <memory>
#include <string>

#include <desktop/app/app_state.h>
#include <desktop/host/session/host_media.h>
#include <desktop/host/session/host_supervisor.h>
#include <desktop/platform/desktop_session.h>
#include <runtime/result.h>
#include <runtime/task.h>

namespace kelvora {

// Whether a host session of the login session `desktop` was decided for can capture: always with
// RC_SYNTH_CAPTURE set to text (the synthetic source runs then), else when the decision found a
// way to capture; the error says why not.
runtime::Result<void> host_capture_check(const platform::DesktopChoice& desktop);

// Where hosting starts: looks at this login session once (platform::probe_desktop, on a thread of
// its own, since the portal is asked with blocking D-Bus calls), then the capture check. The
// decision goes with the consent (ask_screen_consent) to the hosting session's capture runs and
// input player.
runtime::Task<runtime::Result<platform::DesktopChoice>> decide_hosting();

// decide_hosting, then the user's consent under that decision (ask_screen_consent).
runtime::Task<runtime::Result<ScreenConsent>> ask_hosting_consent(ScreenConsentOptions options);

// The decision `options.screen` carries (else decide_hosting), then the host's offer without STUN or TURN servers, the new session made the
// active one (the one it displaces is closed first) and its media started; the reply is the
// offer's SDP text. Every failure leaves the active session as it was. With `emit`, the page is
// told "control-ended" when the session later closes by itself (tell_page_when_viewer_leaves).
runtime::Task<runtime::Result<std::string>> host_start(std::shared_ptr<App> app, runtime::Executor executor,
                                                      HostMediaOptions options = {}, PageEmit emit = {});

// Applies `answer`, unchanged, to the active session; "no active session" when there is none,
// else the SDP parser's or the peer connection's text.
runtime::Task<runtime::Result<void>> host_finish(std::shared_ptr<App> app, std::string answer);

}  // namespace kelvora
