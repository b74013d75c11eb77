// The hand-over of received VP8 frames from the viewer's event loop to its decode thread: the
// runtime's blocking channel, optionally bounded.
//
//   auto [tx, rx] = make_sample_channel();
//   if (!tx.send(std::move(frame))) { /* the decode thread has ended */ }
//   while (auto frame = rx.recv()) { ...; while (auto more = rx.try_recv()) { ... } }
//
// Sending never waits. A bounded channel that is full drops its oldest frame to make room, so
// the newest frames are the ones kept. The channel ends for the receiver once the sender is
// dropped and the queue is drained; dropping the receiver makes every later send fail and drops
// what is queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <runtime/blocking_channel.h>

namespace kelvora {

// One VP8 frame as received.
using VideoSample = std::vector<std::uint8_t>;

// The only sending end (move-only; dropping it closes the channel) and the receiving end, for
// the decode thread.
using SampleSender = runtime::BlockingSender<VideoSample>;
using SampleReceiver = runtime::BlockingReceiver<VideoSample>;

// What became of a frame handed to SampleSender::push: queued, dropped_oldest (queued, the
// oldest frame made room) or closed.
using SampleQueued = runtime::Pushed;

inline std::pair<SampleSender, SampleReceiver> make_sample_channel(
    std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  return runtime::blocking_channel<VideoSample>({.capacity = limit,
                                                 .when_full = runtime::WhenFull::drop_oldest,
                                                 .on_sender_gone = runtime::OnSenderGone::drain});
}

}  // namespace kelvora
