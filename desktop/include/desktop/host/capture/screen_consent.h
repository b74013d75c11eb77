// The user's consent to share the screen, asked where hosting starts (Share, the manual host
// start, an own-device connect the host accepts, the self-test host role), so that a refusal
// fails that start with a text the page shows and nothing is shared. In an X11 session, and for
// the synthetic source, there is nobody to ask. In a Wayland session the portal asks in a dialog
// of its own; the portal session it opens then goes with the hosting session it was asked for,
// to the host media of that session (HostMediaOptions::portal): every capture run and the input
// player of that session use it, and it is closed when the session closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/portal_session.h>
#include <runtime/result.h>
#include <runtime/task.h>

namespace kelvora {

struct ScreenConsentOptions {
  std::chrono::milliseconds answer_limit = std::chrono::minutes(3);  // how long the dialog may wait
  LogFn log = &log_and_print;
};

// What a consent gave: the portal session of a Wayland session, none elsewhere. Dropped before
// it was handed to a hosting session's host media (release), it closes its portal session.
class ScreenConsent {
 public:
  ScreenConsent() = default;
  explicit ScreenConsent(std::shared_ptr<platform::PortalSession> portal) : portal_(std::move(portal)) {}
  ScreenConsent(ScreenConsent&&) noexcept = default;
  ScreenConsent& operator=(ScreenConsent&& other) noexcept;
  ~ScreenConsent();

  const std::shared_ptr<platform::PortalSession>& portal() const { return portal_; }
  std::shared_ptr<platform::PortalSession> release() { return std::move(portal_); }

 private:
  std::shared_ptr<platform::PortalSession> portal_;
};

// Asks for the consent: at once with none in an X11 session or with RC_SYNTH_CAPTURE set; in a
// Wayland session with a portal, opens the portal session with the restore token of the last
// one (so the dialog is skipped wherever the portal can restore a grant) and waits for the
// user's answer. A refused or closed dialog fails with "Screen sharing was not allowed.". The
// capture check (host_capture_check) comes first: a session without a backend is its to refuse.
runtime::Task<runtime::Result<ScreenConsent>> ask_screen_consent(ScreenConsentOptions options = {});

// The file that keeps the portal's restore token, "portal-restore.token" in the program's folder.
std::optional<std::filesystem::path> portal_restore_token_path();

}  // namespace kelvora
