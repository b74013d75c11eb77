// The choice between the X11 backend and the desktop portal, and the looks at the session it is
// taken from.
#include <desktop/platform/desktop_session.h>

#include <cstdlib>

#include <fmt/format.h>

#include "x11_display.h"
#include "x11_screen_format.h"

namespace kelvora::platform {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

bool is_wayland_session(const SessionProbe& probe) {
  return probe.session_type == "wayland" || probe.wayland_display_connects;
}

DesktopChoice choose_desktop(const SessionProbe& probe) {
  DesktopChoice choice;
  if (is_wayland_session(probe)) {
    const PortalProbe& portal = probe.portal;
    if (!portal.present || portal.screencast_version == 0 || !(portal.source_types & kPortalSourceMonitor)) {
      choice.reason = "this Wayland session offers no screen-sharing portal.";
      return choice;
    }
    choice.backend = ScreenBackend::portal;
    choice.portal = portal;
    // The version alone does not tell: a portal whose own backend lacks remote desktop falls back
    // to another one that may offer no devices at all.
    constexpr std::uint32_t needed = kPortalDeviceKeyboard | kPortalDevicePointer;
    choice.control = portal.remote_desktop_version >= 1 && (portal.device_types & needed) == needed;
    if (!choice.control) choice.control_reason = "this Wayland session's portal offers no remote keyboard and pointer";
    return choice;
  }
  if (probe.x_display.empty()) {
    choice.reason = "screen capture needs an X11 display (DISPLAY is not set)";
    return choice;
  }
  if (!probe.x_open_error.empty()) {
    choice.reason = probe.x_open_error;
    return choice;
  }
  if (probe.x_is_xwayland) {
    choice.reason = fmt::format(
        "the X display {} is XWayland, which shows only the X11 windows of a Wayland session; that session's screen "
        "is shared through its screen-sharing portal, with WAYLAND_DISPLAY or XDG_SESSION_TYPE set",
        probe.x_display);
    return choice;
  }
  if (!probe.x_format_error.empty()) {
    choice.reason = probe.x_format_error;
    return choice;
  }
  choice.backend = ScreenBackend::x11;
  choice.control = true;  // whether the display has XTEST is found when the player opens
  return choice;
}

DesktopChoice probe_desktop() {
  SessionProbe probe;
  probe.session_type = env_or_empty("XDG_SESSION_TYPE");
  probe.wayland_display_connects = wayland_display_connects();
  if (is_wayland_session(probe)) {
    probe.portal = probe_portal();
    return choose_desktop(probe);
  }
  probe.x_display = env_or_empty("DISPLAY");
  if (!probe.x_display.empty()) {
    auto display = XDisplay::open();
    if (!display) {
      probe.x_open_error = display.error();
    } else {
      probe.x_is_xwayland = display.value()->is_xwayland();
      probe.x_format_error = screen_format_error(display.value()->get());
    }
  }
  return choose_desktop(probe);
}

}  // namespace kelvora::platform
