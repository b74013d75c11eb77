// What one hosting session shares its screen and plays the viewer's input by: the look at this
// login session taken when the hosting started (desktop_session.h) and, in a Wayland session, the
// portal session of its consent. Its capture runs and its input player go by these and look at
// the desktop no more, so a portal that is slow or restarting meanwhile changes nothing for it.
#pragma once

#include <memory>
#include <optional>

#include <desktop/platform/desktop_session.h>

namespace kelvora::platform {

class PortalSession;

struct HostedScreen {
  // Empty: nobody looked yet; the capturer's and the player's builders then look on the thread
  // that calls them (a capture or input thread of its own, never an executor's worker).
  std::optional<DesktopChoice> desktop;
  std::shared_ptr<PortalSession> portal;  // none outside a Wayland session
};

}  // namespace kelvora::platform
