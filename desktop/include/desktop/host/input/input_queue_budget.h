// What a queue of the viewer's input may hold: the host's input channel and the viewer's
// per-session forwarding queue are both bounded in messages and in bytes, and a message that
// would pass either bound is dropped.
//
// One kind of message is not dropped: the release of a key or mouse button whose last queued
// message pressed it. Dropping it would leave the key or button held on the host after the viewer
// let go, until the session ended. Such a release is queued past the bounds instead. A second one
// for the same key or button needs a press queued in between, and presses are queued only within
// the bounds, so the bounds are passed by at most one release per key and button at a time.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// The keys and buttons whose releases are kept: the key table's codes (0 … 126), then the left
// and the right mouse button.
inline constexpr std::size_t kHoldIds = 129;

// A message that presses or releases one key or button.
struct HoldChange {
  std::size_t id = 0;  // below kHoldIds
  bool down = false;
};

// A key message's change; none for a code outside the key table (its messages play nothing).
std::optional<HoldChange> key_hold_change(std::uint16_t code, bool down);
// A mouse message's change: "down" presses and "up" releases the button ("right" the right one,
// anything else the left one); none for every other kind.
std::optional<HoldChange> button_hold_change(std::string_view kind, std::string_view button);
// The button text a mouse release is queued with: "right" or "left", as the host reads it, so a
// release queued past the bounds is small whatever text the viewer gave.
std::string release_button(std::string_view button);

// What InputQueueBudget::admit decided for one message.
enum class InputAdmission {
  queue,       // within the bounds (or a release that must not be lost): counted, queue it
  drop_first,  // past a bound: the first drop since the last message queued within the bounds
  drop_again,  // past a bound, not the first of its run
  closed,      // the queue's receiver is gone
};

// The account of one queue; thread-safe, so the sending and the receiving side share it.
class InputQueueBudget {
 public:
  InputQueueBudget(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages == 0 ? 1 : max_messages), max_bytes_(max_bytes) {}

  // Decides about one more message of `bytes` bytes that makes `change` (if any); a message to
  // queue is counted at once.
  InputAdmission admit(std::size_t bytes, std::optional<HoldChange> change);
  // A counted message of `bytes` bytes has left the queue (taken, or refused by the queue itself).
  void taken(std::size_t bytes);
  // The receiver is gone: every later message is answered closed.
  void close();

  std::size_t messages() const;
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  std::size_t messages_ = 0;
  std::size_t bytes_ = 0;
  bool dropping_ = false;
  bool closed_ = false;
  std::bitset<kHoldIds> pressed_;  // the last queued message of the key or button pressed it
};

}  // namespace kelvora
