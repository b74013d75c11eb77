// The hand-over of keyframe requests from the viewer's decode thread to the task that turns
// them into picture-loss indications for the host: an unbounded channel of empty messages.
//
// The decode thread owns the only sender and queues with try_send (never waits; a closed
// channel is ignored); the keyframe-request task awaits recv() and ends once the decode thread
// has ended and the queue is drained.
#pragma once

#include <cstddef>
#include <limits>
#include <utility>

#include <runtime/channel.h>

namespace kelvora {

// A request for a keyframe from the host.
struct KeyframeRequest {};

using KeyframeSender = runtime::Sender<KeyframeRequest>;
using KeyframeReceiver = runtime::Receiver<KeyframeRequest>;

// A channel without a practical bound: try_send never reports it full.
inline std::pair<KeyframeSender, KeyframeReceiver> make_keyframe_channel() {
  return runtime::channel<KeyframeRequest>(std::numeric_limits<std::size_t>::max());
}

}  // namespace kelvora
