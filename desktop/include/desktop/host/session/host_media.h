// Starting the host's media for one session: the encode thread (which starts a capture thread
// per capture run), the input thread, and the video-send, control-text and viewer-message
// tasks, joined by the viewer statistics, the frame, telemetry and input queues made here.
// Nothing is kept and nothing is joined: each piece ends by itself when the session
// generation moves on, the session closes or its queue ends. The media are given what the
// hosting session shares by (the decision taken when it started and, in a Wayland session, the
// portal session of its consent): every capture run and the input player use that, and the
// portal session is closed when the session closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <rc-net/cc/twcc_feedback.h>
#include <rc-net/peer_event.h>
#include <rc-net/session.h>

#include <desktop/app/app_state.h>
#include <desktop/host/session/control_texts.h>
#include <desktop/host/encode/encode_loop.h>
#include <desktop/host/session/host_link.h>
#include <desktop/host/input/input_channel.h>
#include <desktop/host/input/input_records.h>
#include <desktop/host/encode/video_send.h>
#include <desktop/platform/portal_session.h>
#include <runtime/task.h>

namespace kelvora {

struct HostMediaOptions {
  LogFn log = &log_and_print;  // every piece's lines
  EncodeLoopOptions encode;    // its log is replaced by `log`
  VideoSendOptions video;      // likewise
  ControlSenderOptions control;
  // The input thread's player; empty: the session's own (platform::open_input_sink).
  std::function<std::unique_ptr<InputSink>()> input_sink;
  // What this hosting session's consent gave (ScreenConsent::release): the screen of its capture
  // runs (unless `encode` starts them itself) and of its input player. Its portal session, in a
  // Wayland session, is closed when the session closes.
  platform::HostedScreen screen;
  // Told once, from the input thread, whether this session plays the viewer's input (its player
  // opened); the hello tells the viewer the same. Empty: nobody else is told.
  std::function<void(bool control)> on_control_known;
};

// What the host media use of their session.
struct HostMediaSession {
  std::shared_ptr<HostLink> link;
  std::shared_ptr<rc_net::TwccFeedback> twcc_feedback;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  // The transport's pacing rate, set by the encode loop from its target; empty: not paced.
  std::function<void(std::uint64_t bits_per_second)> pacing_rate;
};

// Advances `session_gen` by one and starts every piece under the new value, which it returns.
// The tasks run on `executor`. Never waits.
std::uint64_t start_host_media(const runtime::Executor& executor, SessionGen session_gen, CaptureRes capture_res,
                               HostMediaSession session, rc_net::PeerEventReceiver events,
                               HostMediaOptions options = {});

// The same for a peer session of the transport.
void start_host_media(const runtime::Executor& executor, SessionGen session_gen, CaptureRes capture_res,
                      std::shared_ptr<rc_net::Session> session, rc_net::PeerEventReceiver events,
                      HostMediaOptions options = {});

// The input thread: plays the queue's messages until it ends, then lets go of whatever is still
// held. Its player is `make_sink`'s, or when that is empty the one of `screen`
// (platform::open_input_sink). Without a player (none for the session) it says so once and takes
// the messages without playing them. `control_known` is told once, before the first message,
// whether there is a player.
void start_input_thread(InputReceiver input, std::function<std::unique_ptr<InputSink>()> make_sink,
                        platform::HostedScreen screen, LogFn log = &log_and_print,
                        std::function<void(bool control)> control_known = {});

}  // namespace kelvora
