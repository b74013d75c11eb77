// The viewer-message task.
#include "desktop/host/session/viewer_message_task.h"

#include <runtime/select.h>

namespace kelvora {

// Waits on two things at once, the next peer event and the closing of the link, so a closed link
// ends the loop even when no event arrives. Messages are handled one at a time, in the order
// received.
runtime::Task<void> host_message_dispatcher(InputSender input, rc_net::PeerEventReceiver events,
                                            std::shared_ptr<HostLink> link, CaptureRes capture_res,
                                            std::shared_ptr<ViewerStats> stats, LogFn log) {
  // Holds a pointer to this coroutine's own `input`, so the targets must not outlive the
  // coroutine.
  const ViewerMessageTargets targets{std::move(capture_res), std::move(stats),
                                     [link] { link->request_keyframe(); }, &input, std::move(log)};
  for (;;) {
    auto next = co_await runtime::select(events.recv(), link->wait_closed());
    if (next.index() == 1) break;
    std::optional<rc_net::PeerEvent> event = std::get<0>(std::move(next));
    if (!event) break;  // the transport let go of the session's events
    const auto* message = std::get_if<rc_net::peer_event::Input>(&*event);
    if (message == nullptr) continue;
    if (!handle_viewer_message(message->msg, targets)) break;  // the input thread is gone
  }
  // Each break above lands here, so lines still held back are reported however the loop ended.
  report_left_out_request_lines(targets);
}

}  // namespace kelvora
