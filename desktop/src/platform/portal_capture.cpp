// Screen capture through the portal session's PipeWire stream. The compositor sends a picture
// only when the screen changed (the first one at once), so a still screen delivers nothing, as
// the X11 capture does; frames are paced to the frame rate and scaled to the output's width as
// there.
#include <algorithm>
#include <thread>

#include "capture_backends.h"
#include "frame_output.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;

class PortalCapturer final : public ScreenCapturer {
 public:
  PortalCapturer(std::shared_ptr<PortalSession> session, const CaptureOptions& options)
      : session_(std::move(session)),
        frame_interval_(std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(options.frame_rate, 1))),
        output_width_(output_width(options.output_height)) {}

  ~PortalCapturer() override { stop(); }

  runtime::Result<void> start() override {
    if (std::optional<std::string> ended = session_->ended()) return runtime::error(*ended);
    if (!started_) session_->start_reading();
    started_ = true;
    // The newest picture is delivered first, even when it came before this run began.
    seen_ = 0;
    return {};
  }

  NextFrame next_frame(std::chrono::milliseconds wait) override {
    if (!started_) return runtime::error("capture not started");
    const Clock::time_point deadline = Clock::now() + wait;
    // At most one frame a frame interval: the wait for the next one starts when this one is due.
    const Clock::time_point due = last_delivered_ + frame_interval_;
    if (due > Clock::now()) {
      if (due > deadline) {
        std::this_thread::sleep_until(deadline);
        return NoFrameYet{};
      }
      std::this_thread::sleep_until(due);
    }
    PortalNext next = session_->wait_frame(seen_, deadline);
    if (auto* ended = std::get_if<PortalEnded>(&next)) return runtime::error(ended->reason);
    auto* arrived = std::get_if<PortalFrameArrived>(&next);
    if (!arrived) return NoFrameYet{};
    seen_ = arrived->number;
    last_delivered_ = Clock::now();
    const PortalFrame& f = *arrived->frame;
    return output_frame(f.pixels.data(), f.stride, f.width, f.height, output_width_);
  }

  void stop() override {
    if (started_) session_->stop_reading();
    started_ = false;
  }

 private:
  std::shared_ptr<PortalSession> session_;
  Clock::duration frame_interval_;
  std::size_t output_width_;
  bool started_ = false;
  std::uint64_t seen_ = 0;
  Clock::time_point last_delivered_{};
};

}  // namespace

std::unique_ptr<ScreenCapturer> build_portal_capturer(std::shared_ptr<PortalSession> session,
                                                      const CaptureOptions& options) {
  return std::make_unique<PortalCapturer>(std::move(session), options);
}

}  // namespace kelvora::platform
