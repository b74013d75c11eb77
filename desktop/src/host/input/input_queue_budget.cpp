/*
 * Decides whether an input message may be queued, counting messages and bytes under one lock. A
 * full queue refuses new input but still admits the release of a key or button whose press was
 * admitted, so nothing stays held down. Admission adds to the counts, and taken must be called
 * once for each admitted message.
 */
#include <desktop/host/input/input_queue_budget.h>

#include <utility>

#include <desktop/host/input/input_mapping.h>

namespace kelvora {
namespace {

// Button ids follow the highest key code in the table, 126, so they share pressed_ with the keys
// without a clash.
constexpr std::size_t kLeftButton = 127;
constexpr std::size_t kRightButton = 128;

}  // namespace

std::optional<HoldChange> key_hold_change(std::uint16_t code, bool down) {
  if (!key_table_entry(code)) return std::nullopt;
  return HoldChange{code, down};
}

std::optional<HoldChange> button_hold_change(std::string_view kind, std::string_view button) {
  if (kind != "down" && kind != "up") return std::nullopt;
  return HoldChange{button == "right" ? kRightButton : kLeftButton, kind == "down"};
}

std::string release_button(std::string_view button) { return button == "right" ? "right" : "left"; }

InputAdmission InputQueueBudget::admit(std::size_t bytes, std::optional<HoldChange> change) {
  std::lock_guard lock(mutex_);
  if (closed_) return InputAdmission::closed;
  // Releases can push bytes_ past the maximum, so that is checked before the unsigned subtraction,
  // which would otherwise wrap.
  const bool fits = messages_ < max_messages_ && bytes_ <= max_bytes_ && bytes <= max_bytes_ - bytes_;
  const bool held_release = change && !change->down && pressed_[change->id];
  if (!fits && !held_release) {
    return std::exchange(dropping_, true) ? InputAdmission::drop_again : InputAdmission::drop_first;
  }
  // A release past the bounds does not end the run of drops: the queue is still full.
  if (fits) dropping_ = false;
  // Reached only on admission: a dropped press leaves its id unmarked, and its release gets no
  // exemption.
  if (change) pressed_[change->id] = change->down;
  messages_ += 1;
  bytes_ += bytes;
  return InputAdmission::queue;
}

void InputQueueBudget::taken(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (messages_ > 0) messages_ -= 1;
  bytes_ -= bytes < bytes_ ? bytes : bytes_;
}

void InputQueueBudget::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::size_t InputQueueBudget::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t InputQueueBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace kelvora
