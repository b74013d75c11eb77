// Input injection: the session's player of the injection records (open_input_sink), and the
// X11 one, XTEST.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <desktop/host/input/input_records.h>
#include <desktop/platform/hosted_screen.h>
#include <runtime/result.h>

namespace kelvora::platform {

class PortalSession;

struct XTestOptions {
  // Typed characters go through a borrowed key whose meaning is changed for them; clients must
  // see the new mapping before the key arrives and read the key before the mapping changes
  // again, so each change is followed by this pause (without it characters get lost).
  std::chrono::milliseconds remap_pause{10};
  // How many spare keycodes (keycodes without a meaning) are borrowed at most: each change of
  // the map gives new characters to up to this many at once, and a character typed again soon
  // after is likely to find its keycode still holding it.
  std::size_t spare_keycodes = 64;
};

// The player of the hosting session `screen`, by its decision (desktop_session.h): XTEST in an X11
// session, the remote input of its portal session in a Wayland session; fails with the reason
// when there is none.
runtime::Result<std::unique_ptr<InputSink>> open_input_sink(const HostedScreen& screen);

// Opens its own connection to the display named by DISPLAY; fails when there is none, it lacks
// the XTEST extension, or it is XWayland.
runtime::Result<std::unique_ptr<InputSink>> open_xtest_input(const XTestOptions& options = {});

// The X keysym for one of the virtual keys that the key table produces; none for others.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t vk);

// The X keysym that stands for a Unicode character.
std::uint32_t keysym_for_code_point(char32_t cp);

// Pixel position on a screen of `size` pixels for an absolute coordinate 0..65535.
int absolute_to_pixel(std::int32_t coordinate, int size);

}  // namespace kelvora::platform
