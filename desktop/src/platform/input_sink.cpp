// The hosting session's input player, by the decision taken when it started.
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/xtest_input.h>

#include "portal_input.h"

namespace kelvora::platform {

// Uses the stored decision when there is one, and probes the desktop afresh otherwise. X11 returns
// before the control check, since its XTEST support is only found on opening. The portal path
// needs both permission to control and an already existing session, which is shared with the
// player.
runtime::Result<std::unique_ptr<InputSink>> open_input_sink(const HostedScreen& screen) {
  const DesktopChoice choice = screen.desktop ? *screen.desktop : probe_desktop();
  if (choice.backend == ScreenBackend::none) return runtime::error(choice.reason);
  if (choice.backend == ScreenBackend::x11) return open_xtest_input();
  if (!choice.control) return runtime::error(choice.control_reason);
  if (!screen.portal) return runtime::error("the screen-sharing portal has not been asked for this session");
  return open_portal_input(screen.portal);
}

}  // namespace kelvora::platform
