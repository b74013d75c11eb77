// The input channel of a host session: the viewer's pointer, key, wheel and text messages on
// their way from the viewer-message task to the input thread. Sending never waits; the queue is
// bounded, and a message that finds it full is dropped.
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

namespace kelvora {

namespace detail {
struct InputChannelState;
}

class InputReceiver;

// Messages the input channel holds at most: far more than a person sends while the input thread
// catches up, few enough that a flooding peer cannot take the host's memory.
inline constexpr std::size_t INPUT_QUEUE_LIMIT = 4096;

// What became of a message handed to InputSender::push.
enum class InputQueued {
  queued,
  dropped_full,      // dropped, the queue is full; the first drop since the last queued message
  still_full,        // dropped, the queue is full; not the first of its run
  closed,            // dropped, the receiver is gone
};

// The only sending end. Move-only; dropping it closes the channel.
class InputSender {
 public:
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept;
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();

  // Queues the message; false when the receiver is gone. A message that finds the queue full is
  // dropped and still counts as sent.
  bool send(InputMessage message) const;
  // Queues the message and says what that took.
  InputQueued push(InputMessage message) const;

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit);
  explicit InputSender(std::shared_ptr<detail::InputChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::InputChannelState> state_;
};

// The receiving end, for one thread. Move-only.
class InputReceiver {
 public:
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&& other) noexcept;
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;
  ~InputReceiver();

  // The next message, blocking while the queue is empty; none once the sender is gone, even
  // with messages still queued.
  std::optional<InputMessage> recv();

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit);
  explicit InputReceiver(std::shared_ptr<detail::InputChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::InputChannelState> state_;
};

std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit = INPUT_QUEUE_LIMIT);

}  // namespace kelvora
