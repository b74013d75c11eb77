// Which way this login session's screen is shared and its input played. One decision, taken
// from what was seen of the session, serves the capture support check, the screen capturer's
// builder and the input player's builder:
//  - an X11 session: the X display's root window and XTEST;
//  - a Wayland session (XDG_SESSION_TYPE=wayland, or a WAYLAND_DISPLAY that accepts a
//    connection): the desktop portal, whose ScreenCast must offer monitors; control when its
//    RemoteDesktop offers keyboard and pointer;
//  - neither, with the reason. An XWayland server is never captured as if it were the screen:
//    it shows only the X11 windows of a Wayland session (and reads as black elsewhere).
#pragma once

#include <cstdint>
#include <string>

namespace kelvora::platform {

// What the desktop portal says of itself; all zero when there is none.
struct PortalProbe {
  bool present = false;                     // org.freedesktop.portal.Desktop owned or activatable
  std::uint32_t screencast_version = 0;     // 0: no ScreenCast interface
  std::uint32_t source_types = 0;           // AvailableSourceTypes: 1 monitor, 2 window, 4 virtual
  std::uint32_t cursor_modes = 0;           // AvailableCursorModes: 1 hidden, 2 embedded, 4 metadata
  std::uint32_t remote_desktop_version = 0; // 0: no RemoteDesktop interface
  std::uint32_t device_types = 0;           // AvailableDeviceTypes: 1 keyboard, 2 pointer, 4 touch
};

inline constexpr std::uint32_t kPortalSourceMonitor = 1;
inline constexpr std::uint32_t kPortalCursorEmbedded = 2;
inline constexpr std::uint32_t kPortalDeviceKeyboard = 1;
inline constexpr std::uint32_t kPortalDevicePointer = 2;

// What was seen of the session, the input of the decision.
struct SessionProbe {
  std::string session_type;               // XDG_SESSION_TYPE, empty when unset
  bool wayland_display_connects = false;  // WAYLAND_DISPLAY is set and its socket accepted a connection
  std::string x_display;                  // DISPLAY, empty when unset
  std::string x_open_error;               // empty when the X display opened
  bool x_is_xwayland = false;             // the XWAYLAND extension, or a RandR output named XWAYLAND...
  std::string x_format_error;             // empty when the screen's pixel format can be read
  PortalProbe portal;                     // looked at only in a Wayland session
};

enum class ScreenBackend { none, x11, portal };

struct DesktopChoice {
  ScreenBackend backend = ScreenBackend::none;
  std::string reason;          // why there is no backend
  bool control = false;        // whether input can be played
  std::string control_reason;  // why not
  PortalProbe portal;          // what the portal offers, for the portal backend
};

bool is_wayland_session(const SessionProbe& probe);

// The decision itself, from what was probed; looks at nothing else.
DesktopChoice choose_desktop(const SessionProbe& probe);

// Looks at this session (environment, Wayland socket, then the portal or the X display) and
// decides. The portal is asked on the session bus, which may start it.
DesktopChoice probe_desktop();

// Whether WAYLAND_DISPLAY names a socket that accepts a connection: an absolute path, or a name
// in XDG_RUNTIME_DIR. Unset or stale: false.
bool wayland_display_connects();

// What the portal on the session bus offers; all zero when there is no bus or no portal.
PortalProbe probe_portal();

}  // namespace kelvora::platform
