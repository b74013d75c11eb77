// Screen capture: the four operations the capture thread uses (build from options, start, next
// frame, stop) plus the support query. The backend is the session's (desktop_session.h): in an
// X11 session the X display's root window, in a Wayland session the PipeWire stream of the
// hosting session's portal session (portal_session.h), which its caller names.
//
// Frames are the whole screen in BGRA with opaque alpha, scaled down to the output size the
// options ask for. Like the capture service on other systems, a frame comes when the screen has
// changed (the first one at once), so a still screen delivers nothing. X11 images never hold the
// cursor; the portal draws it into the picture where it can, chosen when the user allowed the
// session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <desktop/platform/hosted_screen.h>
#include <runtime/result.h>

namespace kelvora::platform {

class PortalSession;

struct CaptureOptions {
  std::uint32_t frame_rate = 30;  // at most this many frames a second
  bool draw_cursor = false;       // X11 supports only false; the portal session decides for itself
  // The output resolution by its height: 720, 1440, anything else 1080. A screen wider than the
  // output's width (1280, 2560 or 1920) is scaled to that width with its aspect ratio kept and
  // its height rounded to an even number; a screen no wider is delivered at its own size.
  std::uint32_t output_height = 1080;
};

struct ScreenFrame {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> bgra;  // tight rows: stride = 4 * width
};

// next_frame's answer when the wait ended without a frame (the screen did not change).
struct NoFrameYet {};

using NextFrame = std::variant<ScreenFrame, NoFrameYet, runtime::Error>;

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual runtime::Result<void> start() = 0;
  // Blocks until a frame, an error or the end of `wait`, whichever comes first.
  virtual NextFrame next_frame(std::chrono::milliseconds wait) = 0;
  virtual void stop() = 0;
};

// The capturer of the hosting session `screen`: by its decision, the display named by DISPLAY, or
// in a Wayland session the stream of its portal session; fails with a text when that cannot be
// done (no backend, no portal session, or one that has ended).
runtime::Result<std::unique_ptr<ScreenCapturer>> build_screen_capturer(const CaptureOptions& options,
                                                                       const HostedScreen& screen);

struct CaptureSupport {
  bool supported = false;
  std::string reason;  // why not, when not supported
};

// Whether the session `desktop` was decided for can capture its screen: an X display that
// answers and is not XWayland (MIT-SHM or plain image reads will do), or in a Wayland session a
// portal whose ScreenCast offers monitors.
CaptureSupport capture_supported(const DesktopChoice& desktop);

}  // namespace kelvora::platform
