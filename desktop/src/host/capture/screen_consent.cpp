// Asking for the consent to share the screen.
#include <desktop/host/capture/screen_consent.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <desktop/host/encode/encode_loop_env.h>
#include <desktop/platform/desktop_session.h>
#include <runtime/oneshot.h>
#include <runtime/text.h>

#include "desktop/app/paths.h"

namespace kelvora {
namespace {

// A missing path, an unreadable file and invalid UTF-8 all give an empty string, so a damaged
// token file doesn't stop the user from being asked.
std::string read_restore_token() {
  const auto path = portal_restore_token_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (!runtime::is_valid_utf8(text)) return {};
  return std::string(runtime::trim_unicode(text));
}

// A failed write is only logged, because the consent already given remains usable for this
// session.
void save_restore_token(const std::string& token, const LogFn& log) {
  const auto path = portal_restore_token_path();
  if (!path) return;
  if (auto written = write_private_file(*path, token); !written)
    log(fmt::format("[capture] could not keep the screen-sharing restore token: {}", written.error()));
}

}  // namespace

ScreenConsent& ScreenConsent::operator=(ScreenConsent&& other) noexcept {
  // Without this test a self-move would close the very portal session it is meant to keep.
  if (this != &other) {
    if (screen_.portal) screen_.portal->close();
    screen_ = other.release();
  }
  return *this;
}

// Ties the portal session to this object: dropping a consent that still holds its portal ends the
// sharing.
ScreenConsent::~ScreenConsent() {
  if (screen_.portal) screen_.portal->close();
}

std::optional<std::filesystem::path> portal_restore_token_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "portal-restore.token";
}

runtime::Task<runtime::Result<ScreenConsent>> ask_screen_consent(platform::DesktopChoice desktop,
                                                                 ScreenConsentOptions options) {
  // Synthetic capture and backends other than the portal need no dialog, so the consent is granted
  // at once with a null portal. Code that uses portal() must allow for that.
  if (runtime::env_text("RC_SYNTH_CAPTURE") || desktop.backend != platform::ScreenBackend::portal)
    co_return ScreenConsent(platform::HostedScreen{std::move(desktop), nullptr});

  const std::string earlier = read_restore_token();
  // Carries the portal's callback answer into this coroutine, which waits on the receiving end.
  auto [answer_tx, answer_rx] = runtime::oneshot<runtime::Result<void>>();
  // Shared ownership keeps the callback below copyable and the sender alive as long as the
  // callback exists.
  auto sender = std::make_shared<runtime::OneshotSender<runtime::Result<void>>>(std::move(answer_tx));
  platform::PortalSessionOptions portal_options{desktop.portal, desktop.control, earlier, options.answer_limit,
                                                options.parent_window, options.log};
  portal_options.frame_rate = fps_from_env();  // what the capture runs of the session will ask
  // Held by this frame while the user decides: a start given up (cancelled) closes the dialog.
  ScreenConsent consent(platform::HostedScreen{
      desktop, platform::PortalSession::open(std::move(portal_options),
                                             [sender](runtime::Result<void> r) { sender->send(std::move(r)); })});
  // An empty answer means the sender went away without sending; an inner error is an answer that
  // reports failure. On both returns the local consent is destroyed, which closes the portal
  // session.
  std::optional<runtime::Result<void>> answer = co_await answer_rx.recv();
  if (!answer) co_return runtime::error("the screen-sharing portal stopped answering");
  if (!*answer) co_return std::move(*answer).take_error();

  const std::shared_ptr<platform::PortalSession>& portal = consent.portal();
  // The file is written only when the portal returned a token that differs from the one read at
  // the start.
  if (const std::string token = portal->restore_token(); !token.empty() && token != earlier)
    save_restore_token(token, options.log);
  const auto [width, height] = portal->stream_size();
  options.log(fmt::format("[capture] screen sharing allowed through the portal: {}x{}, {}", width, height,
                          portal->can_control() ? "remote control allowed"
                          : desktop.control     ? "view only (remote control was not allowed)"
                                                : fmt::format("view only ({})", desktop.control_reason)));
  co_return consent;
}

}  // namespace kelvora

namespace kelvora {

// Completes with the reason once the desktop has ended the sharing, at once if that has already
// happened.
runtime::Task<std::string> desktop_ended_sharing(std::shared_ptr<platform::PortalSession> portal) {
  for (;;) {
    // The waiter must be prepared before the reason is checked, or an end arriving between the
    // check and the wait would go unnoticed. After a wake-up the loop checks again, so a
    // notification without a reason just leads to another wait.
    runtime::Notify::Waiter waiter = portal->desktop_end_notify().prepare();
    if (std::optional<std::string> reason = portal->ended_by_desktop()) co_return std::move(*reason);
    co_await waiter.wait();
  }
}

std::string desktop_ended_line(std::string_view reason) {
  return fmt::format("[capture] the desktop ended the screen sharing: {}", reason);
}

}  // namespace kelvora
