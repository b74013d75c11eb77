// The capture check before a host session is built, and the look at the login session it is made
// from.
#include <fmt/format.h>

#include <desktop/host/session/host_commands.h>
#include <desktop/platform/screen_capture.h>
#include <runtime/spawn.h>
#include <runtime/text.h>

namespace kelvora {

// A synthetic run needs no screen, so the variable lets the check pass before the desktop's
// support is asked about.
runtime::Result<void> host_capture_check(const platform::DesktopChoice& desktop) {
  if (runtime::env_text("RC_SYNTH_CAPTURE")) return {};
  const platform::CaptureSupport support = platform::capture_supported(desktop);
  if (support.supported) return {};
  return runtime::error(fmt::format("Screen capture isn't available: {}", support.reason));
}

runtime::Task<runtime::Result<platform::DesktopChoice>> decide_hosting() {
  // The probe runs as a blocking task, so the coroutine waits for it without occupying its own
  // thread. An empty result means the task gave no desktop at all, unlike a desktop that can't be
  // captured, which the check below reports with its reason.
  std::optional<platform::DesktopChoice> looked = co_await runtime::spawn_blocking(&platform::probe_desktop).join();
  if (!looked) co_return runtime::error("Screen capture isn't available: the look at this session failed");
  if (runtime::Result<void> capture = host_capture_check(*looked); !capture) co_return std::move(capture).take_error();
  co_return std::move(*looked);
}

// Asks for consent alone, with the same desktop check first, so no dialog opens where capture
// can't work.
runtime::Task<runtime::Result<ScreenConsent>> ask_hosting_consent(ScreenConsentOptions options) {
  runtime::Result<platform::DesktopChoice> desktop = co_await decide_hosting();
  if (!desktop) co_return std::move(desktop).take_error();
  co_return co_await ask_screen_consent(std::move(*desktop), std::move(options));
}

}  // namespace kelvora
