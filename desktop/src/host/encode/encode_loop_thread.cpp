// The threads around the encode loop: the encode thread itself, the capture thread of each
// run and the once-per-process priority raise.
#include <mutex>

#include <runtime/thread.h>

#include "host/encode/encode_loop_state.h"

namespace kelvora {

ratectl::ViewerReport read_viewer_report(const ViewerStats& stats) {
  return ratectl::ViewerReport{
      .seq = stats.seq.load(),
      .fps_x10 = stats.fps_x10.load(),
      .lost = stats.lost.load(),
      .jb = stats.jb.load(),
      .link = stats.link.load(),
  };
}

void start_capture_thread(CaptureRunStart run, platform::HostedScreen screen, LogFn log) {
  // Dropping the handle detaches the thread; it ends by its stop flag or the generation.
  runtime::spawn_thread("", [run = std::move(run), screen = std::move(screen), log = std::move(log)] {
    capture_thread(run.slot, run.stop, run.session_gen, run.gen, run.capture_res, run.fps, run.height, screen, log);
  });
}

void start_encode_thread(EncodeLoopInputs inputs, FrameTx frames, TelemetryTx telemetry, EncodeLoopOptions options) {
  runtime::spawn_thread("", [inputs = std::move(inputs), frames = std::move(frames),
                             telemetry = std::move(telemetry), options = std::move(options)]() mutable {
    FrameSender sender(std::move(frames), options.log);
    capture_encode_loop(std::move(inputs), sender, std::move(telemetry), std::move(options));
  });
}

namespace encode_loop_detail {

void host_boost_once(const LogFn& log) {
  // The priority is the process's, so only the first host session of the process raises it.
  static std::once_flag boosted;
  std::call_once(boosted, [&] { host_boost(log); });
}

}  // namespace encode_loop_detail
}  // namespace kelvora
