// The capture backend of a hosting session, by the decision taken when it started: the X
// display, or the stream of the hosting session's portal session.
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>

#include "capture_backends.h"

namespace kelvora::platform {

CaptureSupport capture_supported(const DesktopChoice& desktop) {
  if (desktop.backend == ScreenBackend::none) return {false, desktop.reason};
  return {true, {}};
}

runtime::Result<std::unique_ptr<ScreenCapturer>> build_screen_capturer(const CaptureOptions& options,
                                                                       const HostedScreen& screen) {
  const DesktopChoice choice = screen.desktop ? *screen.desktop : probe_desktop();
  switch (choice.backend) {
    case ScreenBackend::x11:
      return build_x11_capturer(options);
    case ScreenBackend::portal:
      if (!screen.portal) return runtime::error("the screen-sharing portal has not been asked for this session");
      if (std::optional<std::string> ended = screen.portal->ended()) return runtime::error(*ended);
      return build_portal_capturer(screen.portal, options);
    case ScreenBackend::none:
      break;
  }
  return runtime::error(choice.reason);
}

}  // namespace kelvora::platform
