// The user's consent to share the screen, asked where hosting starts (Share, the manual host
// start, an own-device connect the host accepts, the self-test host role), so that a refusal
// fails that start with a text the page shows and nothing is shared. In an X11 session, and for
// the synthetic source, there is nobody to ask. In a Wayland session the portal asks in a dialog
// of its own. What the consent gives (the decision taken when hosting started, decide_hosting,
// and the portal session the dialog opened) then goes with the hosting session it was asked for,
// to the host media of that session (HostMediaOptions::screen): every capture run and the input
// player of that session use it, and the portal session is closed when the session closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/hosted_screen.h>
#include <desktop/platform/portal_session.h>
#include <runtime/result.h>
#include <runtime/select.h>
#include <runtime/task.h>

namespace kelvora {

struct ScreenConsentOptions {
  std::chrono::milliseconds answer_limit = std::chrono::minutes(3);  // how long the dialog may wait
  LogFn log = &log_and_print;
  // The program's window, which the portal's dialog belongs to (App::dialog_parent); empty: none.
  std::string parent_window;
};

// What the host's page is told when the desktop ended the screen sharing (its own Stop, say).
inline constexpr std::string_view kSharingStopped = "Screen sharing was stopped on this computer.";

// What a consent gave: the decision it was asked under and the portal session of a Wayland
// session (none elsewhere). Dropped before it was handed to a hosting session's host media
// (release), it closes its portal session.
class ScreenConsent {
 public:
  ScreenConsent() = default;
  explicit ScreenConsent(platform::HostedScreen screen) : screen_(std::move(screen)) {}
  ScreenConsent(ScreenConsent&& other) noexcept : screen_(other.release()) {}
  ScreenConsent& operator=(ScreenConsent&& other) noexcept;
  ~ScreenConsent();

  const std::shared_ptr<platform::PortalSession>& portal() const { return screen_.portal; }
  const platform::HostedScreen& screen() const { return screen_; }
  platform::HostedScreen release() { return std::exchange(screen_, {}); }

 private:
  platform::HostedScreen screen_;
};

// Asks for the consent of a hosting start the session `desktop` was decided for
// (decide_hosting): at once with none in an X11 session or with RC_SYNTH_CAPTURE set; in a
// Wayland session with a portal, opens the portal session with the restore token of the last
// one (so the dialog is skipped wherever the portal can restore a grant) and waits for the
// user's answer. The user's Cancel fails with "Screen sharing was not allowed.", a desktop that
// could not start the sharing with "Screen sharing failed: the desktop could not start it." (its
// reason logged). A session without a backend is the capture check's to refuse, before this.
runtime::Task<runtime::Result<ScreenConsent>> ask_screen_consent(platform::DesktopChoice desktop,
                                                                 ScreenConsentOptions options = {});

// Completes with the reason once the desktop has ended the sharing of `portal` (never while it
// goes on, nor after a close here); for racing against what the sharing is for.
runtime::Task<std::string> desktop_ended_sharing(std::shared_ptr<platform::PortalSession> portal);

// The line logged when the desktop ended the sharing.
std::string desktop_ended_line(std::string_view reason);

// `flow` (the wait for a viewer, say) raced against the desktop ending the sharing of `portal`
// meanwhile, which fails it with kSharingStopped and logs why; without a portal, `flow` alone.
template <class T>
runtime::Task<runtime::Result<T>> while_shared(std::shared_ptr<platform::PortalSession> portal,
                                               runtime::Task<runtime::Result<T>> flow, LogFn log = &log_and_print) {
  if (!portal) co_return co_await std::move(flow);
  auto raced = co_await runtime::select(std::move(flow), desktop_ended_sharing(std::move(portal)));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  log(desktop_ended_line(std::get<1>(raced)));
  co_return runtime::error(std::string(kSharingStopped));
}

// The file that keeps the portal's restore token, "portal-restore.token" in the program's folder.
std::optional<std::filesystem::path> portal_restore_token_path();

}  // namespace kelvora
