// What both input players (XTEST and the portal) share: the key table's keys as X keysyms and
// evdev codes, typed text back from UTF-16 units to characters, and wheel units to whole notches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvora::platform {

struct VirtualKeyCodes {
  std::uint32_t keysym;  // X keysym
  std::uint16_t evdev;   // Linux input event code (an XKB keycode is this + 8)
};

// The codes of one of the virtual keys the key table produces; none for others.
std::optional<VirtualKeyCodes> virtual_key_codes(std::uint16_t vk);

// The keysym that types a line break, tab or backspace; none for other characters.
std::optional<std::uint32_t> control_character_keysym(char32_t cp);

// Whether a character can be typed at all: not a control character other than those above.
bool typeable_character(char32_t cp);

// Pairs UTF-16 units back into characters; a lone surrogate gives U+FFFD.
class Utf16Joiner {
 public:
  // Appends what `unit` completes to `out`.
  void add(std::uint16_t unit, std::u32string& out);

 private:
  std::optional<std::uint16_t> pending_high_;
};

// Adds `units` of the wheel to `remainder` and takes the whole notches (120 units each) out of
// it: their signed count; what is left below a notch stays for the next amount.
std::int32_t take_wheel_notches(std::int32_t& remainder, std::int32_t units);

}  // namespace kelvora::platform
