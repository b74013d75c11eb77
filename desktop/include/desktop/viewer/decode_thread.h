// The viewer's decode thread of the canvas path: it decodes every received VP8 frame, compresses
// only the newest picture of each wake to JPEG (on the quality ladder) and publishes it in the
// frame slot, from which the page pulls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <runtime/result.h>
#include <runtime/time.h>

#include "desktop/app/app_state.h"
#include "desktop/app/log.h"
#include "desktop/viewer/jpeg_ladder.h"
#include "desktop/viewer/keyframe_channel.h"
#include "desktop/viewer/sample_channel.h"

namespace kelvora {

// The width and height bound of a decoded picture; a larger one fails to decode.
inline constexpr std::size_t MAX_DECODE_DIM = 2560;

// A picture of the decode thread as an observer sees it, for measurements: decoded (every
// successful decode) or published (the picture whose JPEG has just been put in the frame slot,
// after any downscale), with its I420 planes and the time on the thread's clock.
struct PictureSeen {
  enum class Stage { decoded, published };
  Stage stage = Stage::decoded;
  std::span<const std::uint8_t> i420;
  std::size_t width = 0;
  std::size_t height = 0;
  runtime::Clock::time_point at;
};

// What the decode thread reads from its surroundings. The defaults are the program's own; tests
// shorten the windows and drive the clock.
struct DecodeThreadOptions {
  // The monotonic clock of every duration the thread measures (starve, hop, gap, windows,
  // ladder times).
  std::function<runtime::Clock::time_point()> now = [] { return runtime::Clock::now(); };
  // Where the "[viewer]" and "[diag1s]" lines go.
  std::function<void(std::string_view)> log = [](std::string_view line) { log_and_print(line); };
  // The one-second diagnostics switch; none reads diag_enabled() at thread start.
  std::optional<bool> diag;
  runtime::Clock::duration diag_window = std::chrono::seconds(1);
  runtime::Clock::duration report_window = std::chrono::seconds(5);
  JpegLadderRules ladder;
  // Called on the decode thread at each stage of a picture; empty: nothing is called.
  std::function<void(const PictureSeen&)> on_picture;
};

// The VP8 decoder and the JPEG compressor of one decode thread. They are made before the thread
// starts, so that a session whose pictures could not be drawn is never left running.
class DecodeTools {
 public:
  // Creates both; the error is "VP8 decoder init failed: {}" or "turbojpeg init failed: {}"
  // with the library's text.
  static runtime::Result<DecodeTools> create();

  DecodeTools(DecodeTools&&) noexcept;
  DecodeTools& operator=(DecodeTools&&) noexcept;
  ~DecodeTools();

  struct Parts;
  Parts& parts() { return *parts_; }

 private:
  explicit DecodeTools(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Runs until the sample channel is closed and drained. Ending drops the keyframe sender, which
// ends the keyframe-request task. Meant to run on a thread of its own; it blocks.
void viewer_decode_thread(DecodeTools tools, SampleReceiver samples, KeyframeSender keyframes,
                          std::shared_ptr<FrameSlot> slot, DecodeThreadOptions options = {});

// The same with tools of its own: when they cannot be created it logs "[viewer] " and the
// error and returns at once.
void viewer_decode_thread(SampleReceiver samples, KeyframeSender keyframes, std::shared_ptr<FrameSlot> slot,
                          DecodeThreadOptions options = {});

}  // namespace kelvora
