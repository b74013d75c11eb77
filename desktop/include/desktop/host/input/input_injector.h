// Plays the viewer's input into the desktop and remembers what it holds down, so that a session
// whose input ends mid-press leaves no key or button stuck.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <desktop/host/input/input_message.h>
#include <desktop/host/input/input_records.h>

namespace kelvora {

// The keys and mouse buttons that the records played so far leave pressed.
class HeldInputs {
 public:
  void observe(const InputRecord& record);
  // The records that release everything held (keys first, then buttons); forgets them.
  std::vector<InputRecord> take_release_records();
  bool empty() const { return keys_.empty() && !left_ && !right_; }

 private:
  std::set<std::pair<std::uint16_t, bool>> keys_;  // virtual key, extended
  bool left_ = false;
  bool right_ = false;
};

class InputInjector {
 public:
  explicit InputInjector(InputSink& sink) : sink_(sink) {}
  // Injects one message; unknown codes and kinds, zero wheel amounts and empty text send nothing.
  void inject_input(const InputMessage& message);
  // Releases every key and button that is still held.
  void release_all();

 private:
  InputSink& sink_;
  HeldInputs held_;
};

// The input thread's body: injects messages in order until `next_message` reports the end
// (every sender gone and nothing left), then releases whatever is still held.
void input_thread(const std::function<std::optional<InputMessage>()>& next_message, InputSink& sink);

}  // namespace kelvora
