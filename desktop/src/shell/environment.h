#pragma once
// Checks, before Qt starts, that the web view can be created here.

#include <optional>
#include <string>
#include <vector>

namespace kelvora::shell {

// What Qt's platforms need, as seen before Qt starts.
struct DisplayProbe {
  std::string qpa_platform;               // QT_QPA_PLATFORM; empty when unset
  std::string wayland_display;            // WAYLAND_DISPLAY; empty when unset
  bool wayland_connects = false;          // its socket accepted a connection
  std::string x_display;                  // DISPLAY; empty when unset
  bool x_connects = false;                // the X server accepted a connection
  std::vector<std::string> plugin_keys;   // the platforms Qt's installed plugins offer, lower case
};

// The platforms Qt tries, in its order of trying: those QT_QPA_PLATFORM lists (';' between them,
// each without its ':' arguments, lower case), or else wayland and xcb.
std::vector<std::string> qt_platforms(const std::string& qpa_platform);

// Why none of the platforms Qt tries can open a window, naming what each lacks; nullopt when one
// can (or is one this check cannot look into, such as offscreen).
std::optional<std::string> display_problem(const DisplayProbe& probe);
// The same for this process: its environment, the sockets of its displays and Qt's plugins.
// Connects to a display only when a platform Qt tries needs it.
std::optional<std::string> display_problem();
// Why the web engine cannot start (its helper process is missing), or nullopt.
std::optional<std::string> web_engine_problem();

}  // namespace kelvora::shell
