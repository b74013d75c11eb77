// The host's source of screen images: one capture thread per capture run keeps only the
// newest frame in a slot that the encode loop takes frames and failures from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <desktop/app/log.h>
#include <desktop/platform/hosted_screen.h>

namespace kelvora {

// Where the capture code writes its log lines; the program passes log_and_print.
using LogFn = std::function<void(std::string_view)>;

// One captured screen image: BGRA bytes, row stride = bgra.size() / height.
struct CapturedFrame {
  std::size_t width = 0;   // at least 2
  std::size_t height = 0;  // at least 2
  std::vector<std::uint8_t> bgra;
};

// A value under a lock of its own, held only to replace or take it.
template <class T>
class Guarded {
 public:
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Shared by the capture thread (writer) and the encode loop (reader); a new one per run.
struct CaptureSlot {
  Guarded<std::optional<std::string>> error;    // at most one failure text, stored just before the thread ends
  Guarded<std::optional<CapturedFrame>> frame;  // the newest frame; every store replaces the previous one
  std::atomic<std::uint64_t> pulled{0};         // frames stored, counted just before each store
};

using CaptureStop = std::shared_ptr<std::atomic<bool>>;

// The body of a capture thread: the synthetic source when RC_SYNTH_CAPTURE is set to valid
// text, else the screen of the hosting session `screen` (in a Wayland session the stream of its
// portal session). Ends when `stop` is set, the generation moves on or the requested height (0
// counting as 1080) differs from `height`; a failure ends it with a text in the slot.
void capture_thread(std::shared_ptr<CaptureSlot> slot, CaptureStop stop,
                    std::shared_ptr<std::atomic<std::uint64_t>> session_gen, std::uint64_t gen,
                    std::shared_ptr<std::atomic<std::uint32_t>> capture_res, std::uint32_t fps,
                    std::uint32_t height, const platform::HostedScreen& screen, LogFn log = &log_and_print);

// The test-pattern source: mode "noise", "text" or "still", anything else a gradient.
void synthetic_capture(const std::string& mode, std::uint32_t fps, std::uint32_t height,
                       const std::shared_ptr<CaptureSlot>& slot, const CaptureStop& stop,
                       const std::shared_ptr<std::atomic<std::uint64_t>>& session_gen, std::uint64_t gen,
                       const std::shared_ptr<std::atomic<std::uint32_t>>& capture_res,
                       const LogFn& log = &log_and_print);

// Raises the process's scheduling priority and logs what it did; called once per process.
void host_boost(const LogFn& log = &log_and_print);

// --- the pieces behind these, for the program's own tests ---

// The requested capture height with 0 counting as 1080.
inline std::uint32_t effective_capture_height(std::uint32_t requested) { return requested == 0 ? 1080 : requested; }

// The synthetic picture size for a capture height: 720 -> 1280x800, 1440 -> 2560x1600, else 1920x1200.
struct PictureSize {
  std::size_t width;
  std::size_t height;
};
PictureSize synthetic_picture_size(std::uint32_t height);

// The synthetic canvas: picture width x (picture height + 256) BGRA pixels, drawn once per run.
std::vector<std::uint8_t> draw_synthetic_canvas(const std::string& mode, PictureSize size);

// Frame k of a run: the canvas window starting at row k mod 256 with the moving band applied.
std::vector<std::uint8_t> synthetic_frame(const std::vector<std::uint8_t>& canvas, PictureSize size, std::uint64_t k);

// The Windows-style name of a process priority class ("Normal", "AboveNormal", ..., "?").
std::string_view priority_class_name(std::uint32_t priority_class);

}  // namespace kelvora
