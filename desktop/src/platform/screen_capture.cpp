// The capture backend of this session, chosen by probe_desktop: the X display, or the stream of
// the hosting session's portal session.
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>

#include "capture_backends.h"

namespace kelvora::platform {

CaptureSupport capture_supported() {
  const DesktopChoice choice = probe_desktop();
  if (choice.backend == ScreenBackend::none) return {false, choice.reason};
  return {true, {}};
}

runtime::Result<std::unique_ptr<ScreenCapturer>> build_screen_capturer(const CaptureOptions& options,
                                                                       std::shared_ptr<PortalSession> portal) {
  const DesktopChoice choice = probe_desktop();
  switch (choice.backend) {
    case ScreenBackend::x11:
      return build_x11_capturer(options);
    case ScreenBackend::portal:
      if (!portal) return runtime::error("the screen-sharing portal has not been asked for this session");
      if (std::optional<std::string> ended = portal->ended()) return runtime::error(*ended);
      return build_portal_capturer(std::move(portal), options);
    case ScreenBackend::none:
      break;
  }
  return runtime::error(choice.reason);
}

}  // namespace kelvora::platform
