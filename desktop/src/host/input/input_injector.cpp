/*
 * Turns input messages into injection records, sends them to a sink and remembers which keys and
 * buttons are down. The thread loop feeds messages through one injector until the source gives
 * none, then releases what is still held, so a session that ends in mid-press leaves no key stuck.
 */
#include <desktop/host/input/input_injector.h>

#include <desktop/host/input/input_mapping.h>

namespace kelvora {

void HeldInputs::observe(const InputRecord& record) {
  if (const auto* key = std::get_if<KeyboardRecord>(&record)) {
    if (key->flags & kKeyUnicode) return;  // typed characters are pressed and released together
    // The extended flag is part of the identity because the release record has to carry the same
    // flag as the press.
    const std::pair<std::uint16_t, bool> id{key->vk, (key->flags & kKeyExtended) != 0};
    if (key->flags & kKeyUp) keys_.erase(id);
    else keys_.insert(id);
    return;
  }
  const auto& mouse = std::get<MouseRecord>(record);
  if (mouse.flags & kMouseLeftDown) left_ = true;
  if (mouse.flags & kMouseLeftUp) left_ = false;
  if (mouse.flags & kMouseRightDown) right_ = true;
  if (mouse.flags & kMouseRightUp) right_ = false;
}

std::vector<InputRecord> HeldInputs::take_release_records() {
  std::vector<InputRecord> out;
  for (const auto& [vk, extended] : keys_)
    out.emplace_back(KeyboardRecord{vk, 0, kKeyUp | (extended ? kKeyExtended : 0)});
  // Releases where the pointer is: no position.
  if (left_) out.emplace_back(MouseRecord{0, 0, 0, kMouseLeftUp});
  if (right_) out.emplace_back(MouseRecord{0, 0, 0, kMouseRightUp});
  // Forgetting the held state here makes a second call return no records until something is
  // pressed again.
  keys_.clear();
  left_ = right_ = false;
  return out;
}

void InputInjector::inject_input(const InputMessage& message) {
  const std::vector<InputRecord> records = input_records(message);
  for (const InputRecord& record : records) held_.observe(record);
  sink_.send_all(records);
}

void InputInjector::release_all() {
  for (const InputRecord& record : held_.take_release_records()) sink_.send(record);
}

void input_thread(const std::function<std::optional<InputMessage>()>& next_message, InputSink& sink) {
  InputInjector injector(sink);
  while (std::optional<InputMessage> message = next_message()) injector.inject_input(*message);
  injector.release_all();
}

}  // namespace kelvora
