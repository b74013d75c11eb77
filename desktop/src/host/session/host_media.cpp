// Starting a host session's media threads and tasks.
#include "desktop/host/session/host_media.h"

#include <fmt/format.h>

#include <desktop/host/input/input_injector.h>
#include <desktop/host/session/viewer_message_task.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/spawn.h>
#include <runtime/thread.h>

namespace kelvora {

namespace {

// Holds the link and the portal session alive until the link closes, whichever side ends it.
runtime::Task<void> close_portal_when_closed(std::shared_ptr<HostLink> link,
                                             std::shared_ptr<platform::PortalSession> portal) {
  co_await link->wait_closed();
  portal->close();
}

}  // namespace

// The sink is made on the new thread, from make_sink if given and otherwise from the platform.
// Failing to get one does not end the thread: it reports that control is unavailable and goes on
// draining the channel.
void start_input_thread(InputReceiver input, std::function<std::unique_ptr<InputSink>()> make_sink,
                        platform::HostedScreen screen, LogFn log, std::function<void(bool control)> control_known) {
  runtime::spawn_thread("", [input = std::move(input), make_sink = std::move(make_sink), screen = std::move(screen),
                             log = std::move(log), control_known = std::move(control_known)]() mutable {
    std::unique_ptr<InputSink> sink;
    if (make_sink) {
      sink = make_sink();
    } else if (auto opened = platform::open_input_sink(screen)) {
      sink = std::move(*opened);
    } else {
      log(fmt::format("[host] input injection unavailable: {}", opened.error()));
    }
    // Called for success and failure alike, and before any input is read, because the hello to the
    // viewer waits for this answer.
    if (control_known) control_known(sink != nullptr);
    if (!sink) {
      // The viewer's other messages still matter: keep taking input so the queue never refuses.
      while (input.recv()) {
      }
      return;
    }
    // Returns once the sender is gone and the queue is empty, after releasing held keys; the sink
    // outlives the call.
    input_thread([&input] { return input.recv(); }, *sink);
  });
}

std::uint64_t start_host_media(const runtime::Executor& executor, SessionGen session_gen, CaptureRes capture_res,
                               HostMediaSession session, rc_net::PeerEventReceiver events, HostMediaOptions options) {
  // fetch_add returns the old value, so a counter at 4 becomes 5 and this session is generation 5.
  // The encode and video loops get both the counter and this number, which lets them notice when a
  // later session or a stop has advanced it.
  const std::uint64_t gen = session_gen->fetch_add(1) + 1;
  // One object shared by the message dispatcher and the encode loop.
  auto stats = std::make_shared<ViewerStats>();
  auto [frames_tx, frames_rx] = make_frame_queue();
  auto [telemetry_tx, telemetry_rx] = make_telemetry_queue();

  EncodeLoopOptions encode = std::move(options.encode);
  encode.log = options.log;
  // A capture starter supplied by the caller is kept. The default one copies the screen and the
  // log because it can run after this function has returned.
  if (!encode.start_capture) {
    encode.start_capture = [screen = options.screen, log = options.log](CaptureRunStart run) {
      start_capture_thread(std::move(run), screen, log);
    };
  }
  start_encode_thread(EncodeLoopInputs{session_gen, gen, capture_res, stats, session.twcc_feedback,
                                       session.keyframe_requested, std::move(session.pacing_rate)},
                      std::move(frames_tx), std::move(telemetry_tx), std::move(encode));

  VideoSendOptions video = options.video;
  video.log = options.log;
  runtime::spawn(executor, video_send_loop(session.link, std::move(frames_rx), session_gen, gen, std::move(video)));
  // Whether the viewer's input can be played is known once the input thread has its player; the
  // hello waits for it.
  auto [control_tx, control_rx] = runtime::oneshot<bool>();
  runtime::spawn(executor, host_control_sender(session.link, std::move(telemetry_rx), options.control,
                                               std::move(control_rx)));
  // std::function needs a copyable callable, and a shared pointer keeps the lambda copyable
  // whatever the sender allows.
  auto control_word = std::make_shared<runtime::OneshotSender<bool>>(std::move(control_tx));
  auto control_known = [control_word, tell = std::move(options.on_control_known)](bool control) {
    // The waiting hello is released first, then the caller's own callback runs, both on the input
    // thread.
    control_word->send(control);
    if (tell) tell(control);
  };

  auto [input_tx, input_rx] = make_input_channel();
  start_input_thread(std::move(input_rx), std::move(options.input_sink), options.screen, options.log,
                     std::move(control_known));
  // The last user of capture_res and stats, so they are moved here; the encode thread was given
  // copies earlier.
  runtime::spawn(executor, host_message_dispatcher(std::move(input_tx), std::move(events), session.link,
                                                   std::move(capture_res), std::move(stats), options.log));
  // Comes after the capture and input threads have copied the screen, since moving the portal out
  // empties it in options.
  if (options.screen.portal)
    runtime::spawn(executor, close_portal_when_closed(session.link, std::move(options.screen.portal)));
  return gen;
}

}  // namespace kelvora
