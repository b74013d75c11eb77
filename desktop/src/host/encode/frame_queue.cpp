// The encode thread's non-waiting hand-over of encoded frames.
#include "desktop/host/encode/frame_queue.h"

#include <algorithm>

#include <fmt/format.h>

namespace kelvora {
namespace {

// Hands encoded frames to the sending side without ever waiting for room. After a drop, delta
// frames are held back until a key frame gets into the queue, because they build on frames the
// viewer did not get; keyframe_owed() lets the encoding side force that key frame.
constexpr std::chrono::milliseconds kMinDuration{5};
constexpr std::chrono::milliseconds kMaxDuration{500};
constexpr std::uint64_t kBacklogLogEvery = 150;

// A dropped frame: counted, logged at the 1st, 150th, 300th, … drop, and the viewer owed a key frame.
void count_drop(FrameSender& sender) {
  sender.dropped += 1;
  sender.dropped_since_key = true;
  if (sender.dropped == 1 || sender.dropped % kBacklogLogEvery == 0) {
    sender.log(fmt::format("[host] video send backlog: {} frames dropped so far", sender.dropped));
  }
}

}  // namespace

std::pair<FrameTx, FrameRx> make_frame_queue() { return runtime::channel<EncodedFrame>(kFrameQueueCapacity); }

// A 33 ms gap passes unchanged, 1 ms becomes 5 and 2 s becomes 500.
std::chrono::nanoseconds frame_duration(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  return std::clamp<std::chrono::nanoseconds>(ns, kMinDuration, kMaxDuration);
}

// Waits for room, since a key frame forced into a full queue would be dropped too.
bool keyframe_owed(const FrameSender& sender) { return sender.dropped_since_key && sender.tx.has_room(); }

bool send_encoded_frame(FrameSender& sender, std::vector<std::uint8_t> data, bool keyframe,
                        FrameSender::Clock::time_point now) {
  if (sender.dropped_since_key && !keyframe) {
    count_drop(sender);
    return false;
  }
  const auto elapsed = now > sender.last_sent ? now - sender.last_sent : FrameSender::Clock::duration::zero();
  EncodedFrame frame{std::move(data), frame_duration(elapsed)};
  if (auto refused = sender.tx.try_send(std::move(frame))) {
    count_drop(sender);
    return false;
  }
  // Both fields change after the queue took the frame, so the next duration also spans dropped
  // frames.
  if (keyframe) sender.dropped_since_key = false;
  sender.last_sent = now;
  return true;
}

}  // namespace kelvora
