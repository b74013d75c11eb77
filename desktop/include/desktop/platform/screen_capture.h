// Screen capture of the X11 display: the four operations the capture thread uses (build from
// options, start, next frame, stop) plus the support query.
//
// Frames are the whole root window in BGRA with opaque alpha, scaled down to the output size the
// options ask for. Like the capture service on other systems, a frame comes when the screen has
// changed (the first one at once), so a still screen delivers nothing; the cursor is never in the
// picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <runtime/result.h>

namespace kelvora::platform {

struct CaptureOptions {
  std::uint32_t frame_rate = 30;  // at most this many frames a second
  bool draw_cursor = false;       // only false is supported: X11 images never hold the cursor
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

// Connects to the display named by DISPLAY; fails with a text when that cannot be done.
runtime::Result<std::unique_ptr<ScreenCapturer>> build_screen_capturer(const CaptureOptions& options);

struct CaptureSupport {
  bool supported = false;
  std::string reason;  // why not, when not supported
};

// Whether this session can capture its screen: an X display that answers (MIT-SHM or plain
// image reads will do). A Wayland session without an X display is not supported.
CaptureSupport capture_supported();

}  // namespace kelvora::platform
