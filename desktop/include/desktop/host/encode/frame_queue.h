// The queue of encoded frames between the encode thread and the video send task: two places,
// and a frame that finds both taken is dropped, so the encoder never waits for the network and
// no backlog longer than two frames forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <desktop/host/capture/capture.h>
#include <runtime/channel.h>

namespace kelvora {

// One encoded VP8 frame with its sample duration (5 ms … 500 ms).
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::chrono::nanoseconds duration{0};
};

inline constexpr std::size_t kFrameQueueCapacity = 2;

using FrameTx = runtime::Sender<EncodedFrame>;
using FrameRx = runtime::Receiver<EncodedFrame>;

// A new frame queue of kFrameQueueCapacity places.
std::pair<FrameTx, FrameRx> make_frame_queue();

// The encode thread's end of the frame queue.
struct FrameSender {
  using Clock = std::chrono::steady_clock;

  explicit FrameSender(FrameTx tx, LogFn log = &log_and_print, Clock::time_point now = Clock::now())
      : tx(std::move(tx)), last_sent(now), log(std::move(log)) {}

  std::uint64_t dropped = 0;       // frames dropped so far
  bool dropped_since_key = false;  // a frame was dropped since the last key frame accepted
  FrameTx tx;
  Clock::time_point last_sent;     // when the last frame was accepted
  LogFn log;
};

// The sample duration of a frame accepted `elapsed` after the previous one: clamped to 5 … 500 ms.
std::chrono::nanoseconds frame_duration(std::chrono::steady_clock::duration elapsed);

// Whether the next frame is to be forced to be a key frame to make up for dropped ones: a frame
// was dropped since the last key frame the queue accepted, and the queue has a free place for it
// now. While the queue stays full (a viewer that has not answered yet, a send task held up) a
// key frame would be dropped like the frames before it, so none is asked for: key frames that
// nobody receives cost many times a frame's budget each, and the encoder's rate control pays
// that debt back later by dropping nearly every frame for as long as the queue was full.
bool keyframe_owed(const FrameSender& sender);

// Offers one encoded frame (`keyframe` when it is one) to the queue without waiting; a full
// queue (or a gone receiver) drops it and counts it, writing the backlog line at the 1st, 150th,
// 300th, … drop. After a drop, frames other than key frames are dropped and counted the same
// way until a key frame is accepted: they build on a frame the viewer never gets.
// Returns true when the frame was accepted.
bool send_encoded_frame(FrameSender& sender, std::vector<std::uint8_t> data, bool keyframe,
                        FrameSender::Clock::time_point now = FrameSender::Clock::now());

}  // namespace kelvora
