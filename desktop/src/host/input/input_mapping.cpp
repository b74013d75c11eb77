// Input messages to injection records.
#include <desktop/host/input/input_mapping.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvora {
namespace {

struct KeyRow {
  std::uint16_t code;
  std::uint16_t vk;
  bool extended;
};

// Page key codes (numbered after the physical key) to virtual keys.
constexpr std::array<KeyRow, 65> kKeyTable{{
    {0, 0x41, false},   {1, 0x53, false},   {2, 0x44, false},   {3, 0x46, false},   {4, 0x48, false},
    {5, 0x47, false},   {6, 0x5A, false},   {7, 0x58, false},   {8, 0x43, false},   {9, 0x56, false},
    {11, 0x42, false},  {12, 0x51, false},  {13, 0x57, false},  {14, 0x45, false},  {15, 0x52, false},
    {16, 0x59, false},  {17, 0x54, false},  {18, 0x31, false},  {19, 0x32, false},  {20, 0x33, false},
    {21, 0x34, false},  {22, 0x36, false},  {23, 0x35, false},  {24, 0xBB, false},  {25, 0x39, false},
    {26, 0x37, false},  {27, 0xBD, false},  {28, 0x38, false},  {29, 0x30, false},  {30, 0xDD, false},
    {31, 0x4F, false},  {32, 0x55, false},  {33, 0xDB, false},  {34, 0x49, false},  {35, 0x50, false},
    {36, 0x0D, false},  {37, 0x4C, false},  {38, 0x4A, false},  {39, 0xDE, false},  {40, 0x4B, false},
    {41, 0xBA, false},  {42, 0xDC, false},  {43, 0xBC, false},  {44, 0xBF, false},  {45, 0x4E, false},
    {46, 0x4D, false},  {47, 0xBE, false},  {48, 0x09, false},  {49, 0x20, false},  {50, 0xC0, false},
    {51, 0x08, false},  {53, 0x1B, false},  {54, 0x5C, true},   {55, 0x5B, false},  {56, 0xA0, false},
    {57, 0x14, false},  {58, 0xA4, false},  {59, 0xA2, false},  {60, 0xA1, false},  {61, 0xA5, true},
    {62, 0xA3, true},   {123, 0x25, true},  {124, 0x27, true},  {125, 0x28, true},  {126, 0x26, true},
}};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i], advancing i; malformed bytes give U+FFFD and advance by one.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x80 test as
  // ASCII.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, its own payload bits and the smallest value that needs this
  // length. For C3 A9, n is 2 and cp starts at 3; the second byte adds 0x29, giving 3 * 64 + 41 =
  // 0xE9.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return kReplacement; }
  // A sequence cut off by the end of the text loses one byte at a time: a final E2 82 gives two
  // replacement characters.
  if (i + n > s.size()) { ++i; return kReplacement; }
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) { ++i; return kReplacement; }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and lone surrogates. C0 80 decodes to 0,
  // below the minimum of 0x80, so it does not pass as a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return kReplacement; }
  i += n;
  return cp;
}

MouseRecord mouse_record(const MouseInput& m, std::uint32_t flags) {
  return MouseRecord{absolute_coordinate(m.x), absolute_coordinate(m.y), 0, flags};
}

// The position travels in the same record as the button change, so a click lands where the viewer
// pointed even if no move came before it. An unknown kind adds no record.
void mouse_records(const MouseInput& m, std::vector<InputRecord>& out) {
  // Any name other than "right" means left, the same rule the hold tracking uses, so a press and
  // its release agree on the button.
  const bool right = m.button == "right";
  const std::uint32_t base = kMouseMove | kMouseAbsolute;
  if (m.kind == "move" || m.kind == "drag") out.emplace_back(mouse_record(m, base));
  else if (m.kind == "down") out.emplace_back(mouse_record(m, base | (right ? kMouseRightDown : kMouseLeftDown)));
  else if (m.kind == "up") out.emplace_back(mouse_record(m, base | (right ? kMouseRightUp : kMouseLeftUp)));
}

void key_records(const KeyInput& k, std::vector<InputRecord>& out) {
  const std::optional<KeyTableEntry> entry = key_table_entry(k.code);
  // A code outside the table is dropped silently; key_hold_change consults the same table, so such
  // a key is not tracked as held either.
  if (!entry) return;
  std::uint32_t flags = entry->extended ? kKeyExtended : 0;
  if (!k.down) flags |= kKeyUp;
  out.emplace_back(KeyboardRecord{entry->vk, 0, flags});
}

void scroll_records(const ScrollInput& s, std::vector<InputRecord>& out) {
  // Vertical scrolling changes sign while horizontal keeps it. Widening comes before the minus
  // sign so that the lowest 32-bit value can be negated.
  if (s.dy != 0) out.emplace_back(MouseRecord{0, 0, wheel_units(-static_cast<std::int64_t>(s.dy)), kMouseWheel});
  if (s.dx != 0) out.emplace_back(MouseRecord{0, 0, wheel_units(s.dx), kMouseHWheel});
}

void text_records(const TextInput& t, std::vector<InputRecord>& out) {
  // Each UTF-16 unit is pressed and released by itself, so a character outside the basic plane
  // makes four records, high surrogate first.
  for (const std::uint16_t unit : utf16_units(t.s)) {
    out.emplace_back(KeyboardRecord{0, unit, kKeyUnicode});
    out.emplace_back(KeyboardRecord{0, unit, kKeyUnicode | kKeyUp});
  }
}

}  // namespace

std::optional<KeyTableEntry> key_table_entry(std::uint16_t code) {
  // Codes missing from the table, such as 10 and 52, fall through to nullopt.
  for (const KeyRow& row : kKeyTable)
    if (row.code == code) return KeyTableEntry{row.vk, row.extended};
  return std::nullopt;
}

std::int32_t absolute_coordinate(double value) {
  // NaN fails every comparison and would reach the integer cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value > 1.0) return 65535;
  // Negative values become 0 and halves round away from zero: 0.5 gives 32767.5, then 32768.
  return static_cast<std::int32_t>(std::round(std::max(value, 0.0) * 65535.0));
}

// Each line is worth 40 units and the result stops at 480 either way: 3 lines give 120, while 20
// lines give 480 instead of 800.
std::int32_t wheel_units(std::int64_t lines) {
  // |lines| fits in 32 bits, so the product cannot overflow 64.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(lines * 40, -480, 480));
}

std::vector<std::uint16_t> utf16_units(std::string_view utf8) {
  std::vector<std::uint16_t> units;
  // No UTF-8 sequence yields more units than it has bytes, so this reservation is enough.
  units.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_char(utf8, i);
    if (cp >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, which gives D83D
      // and then DE00.
      const char32_t v = cp - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

std::vector<InputRecord> input_records(const InputMessage& message) {
  std::vector<InputRecord> out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // The last branch takes whatever is not matched above it, so a new message type needs its
        // own branch here.
        if constexpr (std::is_same_v<T, MouseInput>) mouse_records(m, out);
        else if constexpr (std::is_same_v<T, KeyInput>) key_records(m, out);
        else if constexpr (std::is_same_v<T, ScrollInput>) scroll_records(m, out);
        else text_records(m, out);
      },
      message);
  return out;
}

}  // namespace kelvora
