/*
 * Passes input messages from a sender to a receiver through a bounded queue, with the counts kept
 * in a budget both ends share. A push asks the budget first and reaches the channel only when
 * admitted; the receiving end subtracts the same number of bytes when a message comes out. Closing
 * the receiver closes the budget, so later pushes are turned away before they touch the channel.
 */
#include <desktop/host/input/input_channel.h>

#include <variant>

namespace kelvora {

// Computed once at push and again on receipt, so a message must not change size while queued or
// the byte count drifts.
std::size_t input_queue_bytes(const InputMessage& message) {
  std::size_t text = 0;
  if (const auto* mouse = std::get_if<MouseInput>(&message)) text = mouse->kind.size() + mouse->button.size();
  if (const auto* typed = std::get_if<TextInput>(&message)) text = typed->s.size();
  return sizeof(InputMessage) + text;
}

namespace {

std::optional<HoldChange> hold_change(const InputMessage& message) {
  if (const auto* key = std::get_if<KeyInput>(&message)) return key_hold_change(key->code, key->down);
  if (const auto* mouse = std::get_if<MouseInput>(&message)) return button_hold_change(mouse->kind, mouse->button);
  return std::nullopt;
}

}  // namespace

InputQueued InputSender::push(InputMessage message) const {
  const std::optional<HoldChange> change = hold_change(message);
  auto* mouse = std::get_if<MouseInput>(&message);
  // Rewritten before the bytes are counted: a release may pass the bounds, and this limits its
  // button text to "left" or "right".
  if (mouse != nullptr && change && !change->down) mouse->button = release_button(mouse->button);
  const std::size_t bytes = input_queue_bytes(message);
  switch (budget_->admit(bytes, change)) {
    case InputAdmission::drop_first: return InputQueued::dropped_full;
    case InputAdmission::drop_again: return InputQueued::still_full;
    case InputAdmission::closed: return InputQueued::closed;
    case InputAdmission::queue: break;
  }
  // The channel's own capacity leaves room for every release the budget lets past its bounds,
  // so it refuses only once the receiver is gone.
  const InputQueued queued = tx_.push(std::move(message));
  // The budget has already counted this message, so a refusal by the channel must give its share
  // back.
  if (queued != InputQueued::queued) budget_->taken(bytes);
  return queued;
}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    rx_ = std::move(other.rx_);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

std::optional<InputMessage> InputReceiver::taken(std::optional<InputMessage> message) {
  if (message) budget_->taken(input_queue_bytes(*message));
  return message;
}

void InputReceiver::close() noexcept {
  // The budget answers closed from now on; the channel drops what is queued once rx_ goes.
  if (budget_) budget_->close();
}

std::pair<InputSender, InputReceiver> make_input_channel(std::size_t limit, std::size_t byte_limit) {
  auto budget = std::make_shared<InputQueueBudget>(limit, byte_limit);
  // A held id can pass the bounds once before it must be pressed again, hence kHoldIds extra
  // places.
  auto [tx, rx] = runtime::blocking_channel<InputMessage>({.capacity = (limit == 0 ? 1 : limit) + kHoldIds,
                                                           .when_full = runtime::WhenFull::refuse,
                                                           .on_sender_gone = runtime::OnSenderGone::discard});
  // Braces evaluate left to right, so the sender copies budget before the receiver's move empties
  // it.
  return {InputSender(std::move(tx), budget), InputReceiver(std::move(rx), std::move(budget))};
}

}  // namespace kelvora
