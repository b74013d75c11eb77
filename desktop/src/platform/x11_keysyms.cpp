// Virtual keys and Unicode characters as X keysyms.
#include <X11/keysym.h>

#include <algorithm>

#include <desktop/platform/xtest_input.h>

namespace kelvora::platform {

// Letters map to lowercase keysyms, so 0x43 gives XK_a + 2, which is XK_c; a capital depends on
// the modifier keys held at that moment. A code without a case gives nullopt, and play_key then
// drops the record.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    default: return std::nullopt;
  }
}

std::uint32_t keysym_for_code_point(char32_t cp) {
  // Latin-1 characters are their own keysyms; every other one has the Unicode keysym range.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint32_t>(cp);
  // 0x20AC becomes 0x010020AC. The range is not checked here, so type_text asks typeable_character
  // first.
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

int absolute_to_pixel(std::int32_t coordinate, int size) {
  // Without this, a size of 0 would give pixel -1 through size - 1 below.
  if (size <= 0) return 0;
  // 64 bits are needed because 65535 * size passes the signed 32-bit range once size exceeds
  // 32768.
  const std::int64_t c = std::clamp<std::int32_t>(coordinate, 0, 65535);
  // For a size of 1920, 32768 gives 960 and 65535 gives 1919, the last pixel.
  return static_cast<int>(std::min<std::int64_t>(size - 1, c * size / 65536));
}

}  // namespace kelvora::platform
