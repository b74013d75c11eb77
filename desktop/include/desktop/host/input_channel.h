// The input channel of a host session: the viewer's pointer, key, wheel and text messages on
// their way from the viewer-message task to the input thread. Unbounded; sending never waits.
//
//   auto [tx, rx] = make_input_channel();
//   if (!tx.send(message)) { /* the input thread has ended */ }
//   while (auto message = rx.recv()) { ... }   // blocks its thread; ends once tx is gone
//
// The channel ends for the receiver once the sender is dropped and the queue is drained;
// dropping the receiver makes every later send fail and drops what is queued.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <desktop/host/input_message.h>

namespace kelvora {

namespace detail {
struct InputChannelState;
}

class InputReceiver;

// The only sending end. Move-only; dropping it closes the channel.
class InputSender {
 public:
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept;
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();

  // Queues the message; false (the message is dropped) when the receiver is gone.
  bool send(InputMessage message) const;

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel();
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

  // The next message, blocking while the queue is empty; none once the sender is gone and the
  // queue is drained.
  std::optional<InputMessage> recv();

 private:
  friend std::pair<InputSender, InputReceiver> make_input_channel();
  explicit InputReceiver(std::shared_ptr<detail::InputChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::InputChannelState> state_;
};

std::pair<InputSender, InputReceiver> make_input_channel();

}  // namespace kelvora
