// The input channel of a host session: the viewer's pointer, key, wheel and text messages on
// their way from the viewer-message task to the input thread. Sending never waits; the queue is
// bounded in messages and in bytes, and a message that would pass a bound is dropped, except the
// release of a key or button that would otherwise stay held (see input_queue_budget.h).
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
#include <memory>
#include <optional>
#include <utility>

#include <desktop/host/input/input_message.h>
#include <desktop/host/input/input_queue_budget.h>
#include <runtime/blocking_channel.h>

namespace kelvora {

// Messages the input channel holds at most: far more than a person sends while the input thread
// catches up, few enough that a flooding peer cannot take the host's memory.
inline constexpr std::size_t INPUT_QUEUE_LIMIT = 4096;
// Bytes the queued messages may take (their records and their texts): sixteen texts of the
// data channel's largest message (256 KiB). Ordinary input meets the message bound long before
// this one (4096 pointer moves take about 300 KiB); it bites only on a flood of long texts.
inline constexpr std::size_t INPUT_QUEUE_BYTES = 4 * 1024 * 1024;

// What became of a message handed to InputSender::push: queued, dropped_full (the first drop on a
// full queue since the last message queued within the bounds), still_full or closed.
using InputQueued = runtime::Pushed;

// The bytes a queued message is counted with.
std::size_t input_queue_bytes(const InputMessage& message);

class InputReceiver;

// The only sending end (move-only; dropping it closes the channel).
class InputSender {
 public:
  // Queues the message; false when the receiver is gone. A message the full queue refuses still
  // counts as sent.
  bool send(InputMessage message) const { return push(std::move(message)) != InputQueued::closed; }
  // Queues the message and says what that took. A mouse release is queued with its button
  // written as the input thread reads it ("right" or "left").
  InputQueued push(InputMessage message) const;

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel(std::size_t, std::size_t);
  InputSender(runtime::BlockingSender<InputMessage> tx, std::shared_ptr<InputQueueBudget> budget)
      : tx_(std::move(tx)), budget_(std::move(budget)) {}
  runtime::BlockingSender<InputMessage> tx_;
  std::shared_ptr<InputQueueBudget> budget_;
};

// The receiving end, for the input thread (move-only; dropping it closes the channel).
class InputReceiver {
 public:
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&& other) noexcept;
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;
  ~InputReceiver() { close(); }

  // The next message, blocking while the queue is empty; none once the sender is gone and
  // nothing is left.
  std::optional<InputMessage> recv() { return taken(rx_.recv()); }
  // The next message if one is queued, without waiting.
  std::optional<InputMessage> try_recv() { return taken(rx_.try_recv()); }
  // How many messages are queued now, and the bytes they are counted with.
  std::size_t queued() const { return rx_.queued(); }
  std::size_t queued_bytes() const { return budget_->bytes(); }

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel(std::size_t, std::size_t);
  InputReceiver(runtime::BlockingReceiver<InputMessage> rx, std::shared_ptr<InputQueueBudget> budget)
      : rx_(std::move(rx)), budget_(std::move(budget)) {}
  std::optional<InputMessage> taken(std::optional<InputMessage> message);
  void close() noexcept;
  runtime::BlockingReceiver<InputMessage> rx_;
  std::shared_ptr<InputQueueBudget> budget_;
};

std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit = INPUT_QUEUE_LIMIT,
                                                         std::size_t byte_limit = INPUT_QUEUE_BYTES);

}  // namespace kelvora
