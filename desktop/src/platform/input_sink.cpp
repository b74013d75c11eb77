// The session's input player, chosen by probe_desktop.
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/xtest_input.h>

#include "portal_input.h"

namespace kelvora::platform {

runtime::Result<std::unique_ptr<InputSink>> open_input_sink(std::shared_ptr<PortalSession> portal) {
  const DesktopChoice choice = probe_desktop();
  if (choice.backend == ScreenBackend::none) return runtime::error(choice.reason);
  if (choice.backend == ScreenBackend::x11) return open_xtest_input();
  if (!choice.control) return runtime::error(choice.control_reason);
  if (!portal) return runtime::error("the screen-sharing portal has not been asked for this session");
  return open_portal_input(std::move(portal));
}

}  // namespace kelvora::platform
