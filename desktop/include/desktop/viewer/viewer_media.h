// The canvas path of a viewer session: the session's events feed the decode thread, whose
// JPEGs land in the frame slot; the decoder's keyframe requests go back to the host as
// picture-loss indications; reception statistics go to the host every 2 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <rc-net/input_msg.h>
#include <rc-net/peer_event.h>
#include <rc-net/rx_stats.h>
#include <rc-net/session.h>
#include <runtime/result.h>
#include <runtime/task.h>
#include <runtime/time.h>

#include "desktop/app/app_state.h"
#include "desktop/app/log.h"
#include "desktop/viewer/decode_thread.h"
#include "desktop/viewer/keyframe_channel.h"
#include "desktop/viewer/sample_channel.h"

namespace kelvora {

// Undecoded frames the event loop lets wait for the decode thread; beyond this the oldest is
// dropped and a keyframe asked for, so a stalled decoder cannot take all memory.
inline constexpr std::size_t VIEWER_SAMPLE_QUEUE_LIMIT = 120;

// What the pipeline reads from its surroundings; the defaults are the program's own, tests
// shorten the periods.
struct ViewerMediaOptions {
  // Where the "[viewer]" and "[diag1s]" lines go.
  std::function<void(std::string_view)> log = [](std::string_view line) { log_and_print(line); };
  // The one-second diagnostics switch; none reads diag_enabled() at start.
  std::optional<bool> diag;
  runtime::Clock::duration stats_period = std::chrono::seconds(2);
  runtime::Clock::duration diag_period = std::chrono::seconds(1);
  std::size_t sample_queue_limit = VIEWER_SAMPLE_QUEUE_LIMIT;
  // Makes the decoder and compressor (a test forces a failure here).
  std::function<runtime::Result<DecodeTools>()> make_tools = [] { return DecodeTools::create(); };
  DecodeThreadOptions decode;
  // Called on the event loop with each VP8 frame received and the time it came, before it is
  // queued for the decode thread; empty: nothing is called.
  std::function<void(std::span<const std::uint8_t>, runtime::Clock::time_point)> on_sample;
  // Called on the event loop with each hello of the host: whether it plays this viewer's input
  // (false: view only). Empty: nobody is told.
  std::function<void(bool control)> on_host_control;
};

// The page's event with the host's word whether it plays the viewer's input, and its payload.
inline constexpr std::string_view kHostControlEvent = "host-control";
inline std::string host_control_payload(bool allowed) {
  return allowed ? R"({"allowed":true})" : R"({"allowed":false})";
}

// Starts the pipeline of one viewer session and returns at once; it ends by itself with the
// session. When the decoder or the compressor cannot be made, nothing is started: the line
// "[viewer] {error}" is logged, the session is closed (a canvas that can never show a picture
// is not left open) and the error is returned.
runtime::Result<void> start_viewer_media(const runtime::Executor& executor, std::shared_ptr<rc_net::Session> session,
                                         rc_net::PeerEventReceiver events, std::shared_ptr<FrameSlot> slot,
                                         ViewerMediaOptions options = {});

// Turns each keyframe request into one picture-loss indication, within the session's
// throttle; ends when every sender of the channel is gone.
runtime::Task<void> keyframe_request_task(KeyframeReceiver requests, std::shared_ptr<rc_net::Session> session);

// Serves the session's events until the session closes, its event channel ends or the decode
// thread is gone: pictures into the slot, VP8 frames to the decode thread, statistics to the
// host at the end of every period (the first one a whole period after the start, like the
// one-second lines). `keyframes` asks for a keyframe when a frame had to be dropped from a full queue.
runtime::Task<void> viewer_event_loop(SampleSender samples, KeyframeSender keyframes,
                                      std::shared_ptr<rc_net::Session> session, rc_net::PeerEventReceiver events,
                                      std::shared_ptr<FrameSlot> slot, ViewerMediaOptions options);

// The link as the statistics report it: unknown until a candidate pair was selected.
enum class ReportedLink { unknown, direct, relay };

// The statistics report of one window: `frames` pictures and samples over `window`, the loss
// counted between two snapshots (0 when the counter went down, at most the 32-bit maximum).
rc_net::input::Stats viewer_stats_report(std::uint32_t frames, runtime::Clock::duration window,
                                         const rc_net::RxStatsSnapshot& before, const rc_net::RxStatsSnapshot& now,
                                         ReportedLink link);

}  // namespace kelvora
