// The video send task of a host session: takes each encoded frame out of the frame queue and
// writes it to the session's video track; after 300 failed writes in a row it closes the
// session. Whenever it ends it retires its session generation (if that is still the current
// one), which stops the session's encode and capture threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <desktop/app/app_state.h>
#include <desktop/host/capture/capture.h>
#include <desktop/host/encode/frame_queue.h>
#include <desktop/host/session/host_link.h>
#include <runtime/task.h>

namespace kelvora {

inline constexpr std::uint32_t kSendErrorsBeforeClose = 300;

// The run of consecutive failed writes.
struct SendErrorRun {
  std::uint32_t errors = 0;

  // Counts one failure, writing its line at the 1st, 100th, 200th, … in a row; true once the
  // run has reached 300 (the session is to be closed; the line saying so is written here).
  bool failed(std::string_view error, const LogFn& log);
  void succeeded() { errors = 0; }
};

struct VideoSendOptions {
  LogFn log = &log_and_print;
  std::optional<bool> diag;  // empty: diag_enabled()
  std::chrono::milliseconds diag_every{1000};
};

// Retires `gen`: moves the counter to gen + 1 only if it still holds gen; true when it did.
bool retire_generation(const SessionGen& session_gen, std::uint64_t gen);

// The task. It first waits for the data channel (or the session's close, which goes straight to
// the end), then sends until the frame queue ends, the session closes or the writes keep
// failing.
runtime::Task<void> video_send_loop(std::shared_ptr<HostLink> link, FrameRx frames, SessionGen session_gen,
                                    std::uint64_t gen, VideoSendOptions options = {});

}  // namespace kelvora
