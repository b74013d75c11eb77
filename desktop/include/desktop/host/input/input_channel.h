// The input channel of a host session: the viewer's pointer, key, wheel and text messages on
// their way from the viewer-message task to the input thread. Sending never waits; the queue is
// bounded, and a message that finds it full is dropped (the runtime's blocking channel with the
// refuse rule).
//
//   auto [tx, rx] = make_input_channel();
//   if (!tx.send(message)) { /* the input thread has ended */ }
//   while (auto message = rx.recv()) { ... }   // blocks its thread; ends once tx is gone
//
// The sender belongs to the session's viewer-message task, which ends with the session. Dropping
// it ends the channel at once and drops what is still queued: input of an ended session is never
// played. Dropping the receiver makes every later send fail and drops what is queued.
#pragma once

#include <cstddef>
#include <utility>

#include <desktop/host/input/input_message.h>
#include <runtime/blocking_channel.h>

namespace kelvora {

// Messages the input channel holds at most: far more than a person sends while the input thread
// catches up, few enough that a flooding peer cannot take the host's memory.
inline constexpr std::size_t INPUT_QUEUE_LIMIT = 4096;

// The only sending end (move-only; dropping it closes the channel) and the receiving end, for
// the input thread.
using InputSender = runtime::BlockingSender<InputMessage>;
using InputReceiver = runtime::BlockingReceiver<InputMessage>;

// What became of a message handed to InputSender::push: queued, dropped_full (the first drop on a
// full queue since the last queued message), still_full or closed.
using InputQueued = runtime::Pushed;

inline std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit = INPUT_QUEUE_LIMIT) {
  return runtime::blocking_channel<InputMessage>(
      {.capacity = limit, .when_full = runtime::WhenFull::refuse, .on_sender_gone = runtime::OnSenderGone::discard});
}

}  // namespace kelvora
