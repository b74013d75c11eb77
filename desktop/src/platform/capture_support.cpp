// Whether the screen of this session can be captured.
#include <cstdlib>

#include <fmt/format.h>

#include <desktop/platform/screen_capture.h>

#include "x11_display.h"
#include "x11_screen_format.h"

namespace kelvora::platform {
namespace {

// A variable set to an empty string counts as unset.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

// Checks the cheap conditions first: the environment, then opening the display, then its pixel
// format. The first failure becomes the reason returned; WAYLAND_DISPLAY only changes the wording.
CaptureSupport capture_supported() {
  if (!env_set("DISPLAY")) {
    if (env_set("WAYLAND_DISPLAY"))
      return {false, "screen capture needs an X11 display; this Wayland session has none (DISPLAY is not set)"};
    return {false, "screen capture needs an X11 display (DISPLAY is not set)"};
  }
  auto display = XDisplay::open();
  if (!display) return {false, display.error()};
  // An empty string from the format check means the format is usable.
  if (std::string err = screen_format_error(display.value()->get()); !err.empty()) return {false, err};
  return {true, {}};
}

}  // namespace kelvora::platform
