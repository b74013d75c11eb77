// The key table's virtual keys as X keysyms and evdev codes, typed characters, wheel notches.
#include "input_playing.h"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>

#include <desktop/host/input/input_records.h>
#include <desktop/platform/xtest_input.h>

namespace kelvora::platform {

// Letters and digits are found by offset, the rest by the switch. The evdev codes need tables
// because they follow the keyboard's rows, not the alphabet.
std::optional<VirtualKeyCodes> virtual_key_codes(std::uint16_t vk) {
  // Letters and digits in the order of their virtual keys (A..Z, 0..9), as a US keyboard has them.
  static constexpr std::uint16_t kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                                 KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                                 KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  static constexpr std::uint16_t kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  // 0x43 has offset 2, giving XK_c and KEY_C. The keysym is the lower-case one.
  if (vk >= 0x41 && vk <= 0x5A) return VirtualKeyCodes{static_cast<std::uint32_t>(XK_a + (vk - 0x41)), kLetters[vk - 0x41]};
  if (vk >= 0x30 && vk <= 0x39) return VirtualKeyCodes{static_cast<std::uint32_t>(XK_0 + (vk - 0x30)), kDigits[vk - 0x30]};
  switch (vk) {
    case 0x08: return VirtualKeyCodes{XK_BackSpace, KEY_BACKSPACE};
    case 0x09: return VirtualKeyCodes{XK_Tab, KEY_TAB};
    case 0x0D: return VirtualKeyCodes{XK_Return, KEY_ENTER};
    case 0x14: return VirtualKeyCodes{XK_Caps_Lock, KEY_CAPSLOCK};
    case 0x1B: return VirtualKeyCodes{XK_Escape, KEY_ESC};
    case 0x20: return VirtualKeyCodes{XK_space, KEY_SPACE};
    case 0x25: return VirtualKeyCodes{XK_Left, KEY_LEFT};
    case 0x26: return VirtualKeyCodes{XK_Up, KEY_UP};
    case 0x27: return VirtualKeyCodes{XK_Right, KEY_RIGHT};
    case 0x28: return VirtualKeyCodes{XK_Down, KEY_DOWN};
    case 0x5B: return VirtualKeyCodes{XK_Super_L, KEY_LEFTMETA};
    case 0x5C: return VirtualKeyCodes{XK_Super_R, KEY_RIGHTMETA};
    case 0xA0: return VirtualKeyCodes{XK_Shift_L, KEY_LEFTSHIFT};
    case 0xA1: return VirtualKeyCodes{XK_Shift_R, KEY_RIGHTSHIFT};
    case 0xA2: return VirtualKeyCodes{XK_Control_L, KEY_LEFTCTRL};
    case 0xA3: return VirtualKeyCodes{XK_Control_R, KEY_RIGHTCTRL};
    case 0xA4: return VirtualKeyCodes{XK_Alt_L, KEY_LEFTALT};
    case 0xA5: return VirtualKeyCodes{XK_Alt_R, KEY_RIGHTALT};
    case 0xBA: return VirtualKeyCodes{XK_semicolon, KEY_SEMICOLON};
    case 0xBB: return VirtualKeyCodes{XK_equal, KEY_EQUAL};
    case 0xBC: return VirtualKeyCodes{XK_comma, KEY_COMMA};
    case 0xBD: return VirtualKeyCodes{XK_minus, KEY_MINUS};
    case 0xBE: return VirtualKeyCodes{XK_period, KEY_DOT};
    case 0xBF: return VirtualKeyCodes{XK_slash, KEY_SLASH};
    case 0xC0: return VirtualKeyCodes{XK_grave, KEY_GRAVE};
    case 0xDB: return VirtualKeyCodes{XK_bracketleft, KEY_LEFTBRACE};
    case 0xDC: return VirtualKeyCodes{XK_backslash, KEY_BACKSLASH};
    case 0xDD: return VirtualKeyCodes{XK_bracketright, KEY_RIGHTBRACE};
    case 0xDE: return VirtualKeyCodes{XK_apostrophe, KEY_APOSTROPHE};
    default: return std::nullopt;
  }
}

// Keeps only the keysym half, for callers that have no use for the evdev code.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t vk) {
  if (const auto codes = virtual_key_codes(vk)) return codes->keysym;
  return std::nullopt;
}

// é (U+00E9) stays 0xE9, while € (U+20AC) becomes 0x010020AC. Line breaks, tabs and backspace have
// keysyms of their own in control_character_keysym; here they would land in the Unicode range.
std::uint32_t keysym_for_code_point(char32_t cp) {
  // Latin-1 characters are their own keysyms; every other one has the Unicode keysym range.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint32_t>(cp);
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

std::optional<std::uint32_t> control_character_keysym(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  return std::nullopt;
}

bool typeable_character(char32_t cp) { return control_character_keysym(cp) || (cp >= 0x20 && cp != 0x7F); }

// A high surrogate is held in pending_high_ across calls and gives no output until the next unit
// arrives, so one joiner must see the units of a text in order. If the text stops there, the high
// surrogate stays pending and nothing is appended for it.
void Utf16Joiner::add(std::uint16_t unit, std::u32string& out) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  // The waiting half is replaced first, then the current unit is still handled below: a high
  // surrogate followed by 'a' gives U+FFFD and 'a', and one followed by another high surrogate
  // leaves the second waiting.
  if (pending_high_ && !low) {
    out.push_back(0xFFFD);
    pending_high_.reset();
  }
  if (high) {
    pending_high_ = unit;
  } else if (low) {
    if (!pending_high_) {
      out.push_back(0xFFFD);
      return;
    }
    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    out.push_back(0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00));
    pending_high_.reset();
  } else {
    out.push_back(unit);
  }
}

// The caller keeps the remainder between calls, so small movements add up. With 100 left over, 50
// more units make 150: one notch, 30 left. Then -100 makes -70: no notch, -70 left.
std::int32_t take_wheel_notches(std::int32_t& remainder, std::int32_t units) {
  remainder += units;
  const std::int32_t notches = remainder / kWheelDelta;  // towards zero: what is left keeps its sign
  remainder -= notches * kWheelDelta;
  return notches;
}

// Scales 0..65535 onto the pixels 0..size-1, clamping coordinates outside that range. On 1920
// pixels, 32768 gives 960 and 65535 gives 1919. A size of zero or less gives 0.
int absolute_to_pixel(std::int32_t coordinate, int size) {
  if (size <= 0) return 0;
  // 64 bits wide, because the product with a large size would overflow an int.
  const std::int64_t c = std::clamp<std::int32_t>(coordinate, 0, 65535);
  return static_cast<int>(std::min<std::int64_t>(size - 1, c * size / 65536));
}

}  // namespace kelvora::platform
