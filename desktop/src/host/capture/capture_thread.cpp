// The capture thread: runs one capture run, screen or synthetic, and leaves its frames and its
// failure in the run's slot.
#include <chrono>

#include <fmt/format.h>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/screen_capture.h>
#include <runtime/text.h>

namespace kelvora {
namespace {

// How long one wait for a frame may last before the end conditions are looked at again: a still
// screen delivers nothing, and the run must still notice a stop.
constexpr std::chrono::milliseconds kFrameWait{100};

platform::CaptureOptions capture_options(std::uint32_t fps, std::uint32_t height) {
  platform::CaptureOptions options;
  options.frame_rate = fps;
  options.draw_cursor = false;
  options.output_height = (height == 720 || height == 1440) ? height : 1080;
  return options;
}

}  // namespace

void capture_thread(std::shared_ptr<CaptureSlot> slot, CaptureStop stop,
                    std::shared_ptr<std::atomic<std::uint64_t>> session_gen, std::uint64_t gen,
                    std::shared_ptr<std::atomic<std::uint32_t>> capture_res, std::uint32_t fps,
                    std::uint32_t height, const platform::HostedScreen& screen, LogFn log) {
  if (std::optional<std::string> mode = runtime::env_text("RC_SYNTH_CAPTURE")) {
    synthetic_capture(*mode, fps, height, slot, stop, session_gen, gen, capture_res, log);
    return;
  }

  auto built = platform::build_screen_capturer(capture_options(fps, height), screen);
  if (!built) {
    slot->error.store(fmt::format("build failed: {}", built.error()));
    return;
  }
  std::unique_ptr<platform::ScreenCapturer> capturer = std::move(built.value());
  if (auto started = capturer->start(); !started) {
    slot->error.store(fmt::format("get_next_frame: {}", started.error()));
    return;
  }

  auto goes_on = [&] {
    return !stop->load() && session_gen->load() == gen && effective_capture_height(capture_res->load()) == height;
  };
  while (goes_on()) {
    platform::NextFrame next = capturer->next_frame(kFrameWait);
    if (auto* error = std::get_if<runtime::Error>(&next)) {
      slot->error.store(fmt::format("get_next_frame: {}", error->text));
      break;
    }
    auto* frame = std::get_if<platform::ScreenFrame>(&next);
    if (!frame || frame->width < 2 || frame->height < 2 || frame->bgra.empty()) continue;
    slot->pulled.fetch_add(1);
    slot->frame.store(CapturedFrame{frame->width, frame->height, std::move(frame->bgra)});
  }
  capturer->stop();
}

}  // namespace kelvora
