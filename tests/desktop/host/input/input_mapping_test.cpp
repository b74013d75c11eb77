// Input messages to injection records, against the program's fixed numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <desktop/host/input/input_mapping.h>

namespace kelvora {

// Checks how input messages become injection records, using tables of inputs with the exact
// records expected. Mouse, key, wheel and text results are compared as whole lists, so an extra or
// misplaced record fails like a wrong field. The printer writes records into failure messages; it
// stands outside the unnamed namespace because input_injector_test.cpp declares it and links to
// this definition. It ends with std::dec since std::hex would otherwise stay set on the stream.
std::ostream& operator<<(std::ostream& os, const InputRecord& record) {
  if (const auto* m = std::get_if<MouseRecord>(&record))
    return os << "mouse{" << m->dx << "," << m->dy << "," << m->mouse_data << ",0x" << std::hex << m->flags << std::dec << "}";
  const auto& k = std::get<KeyboardRecord>(record);
  return os << "key{0x" << std::hex << k.vk << ",0x" << k.scan << ",0x" << k.flags << std::dec << "}";
}

namespace {

using Records = std::vector<InputRecord>;

// A fraction is scaled by 65535 and rounded to the nearest whole: 0.25 gives 16383.75, so 16384,
// and 0.75 gives 49151.25, so 49151. Anything outside 0 to 1 is held to the nearer end, infinities
// included, and NaN becomes 0.
TEST(InputMapping, AbsoluteCoordinates) {
  struct Case {
    double value;
    std::int32_t expected;
  };
  for (const Case& c : {Case{0.5, 32768}, Case{0.25, 16384}, Case{-0.2, 0}, Case{1.3, 65535}, Case{1.0, 65535},
                        Case{0.0, 0}, Case{-0.0, 0}, Case{0.75, 49151}, Case{1e-6, 0}, Case{1.0000001, 65535},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{-INFINITY, 0}, Case{INFINITY, 65535}})
    EXPECT_EQ(absolute_coordinate(c.value), c.expected) << c.value;
}

// Both strings match by exact case. A button other than "right" counts as left, even "Right" or an
// empty one, while an unknown kind such as "Down" gives no record. A press or release adds its bit
// to the 0x8001 of a move: right down is 0x8001 + 0x0008 = 0x8009.
TEST(InputMapping, MouseKindsAndButtons) {
  struct Case {
    const char* kind;
    const char* button;
    std::optional<std::uint32_t> flags;
  };
  for (const Case& c : {Case{"move", "left", 0x8001}, Case{"drag", "left", 0x8001}, Case{"move", "right", 0x8001},
                        Case{"drag", "right", 0x8001}, Case{"down", "left", 0x8003}, Case{"down", "right", 0x8009},
                        Case{"up", "left", 0x8005}, Case{"up", "right", 0x8011}, Case{"down", "Right", 0x8003},
                        Case{"down", "middle", 0x8003}, Case{"up", "", 0x8005}, Case{"click", "left", std::nullopt},
                        Case{"Down", "right", std::nullopt}, Case{"", "left", std::nullopt}}) {
    const Records records = input_records(MouseInput{0.5, 0.25, c.kind, c.button});
    if (!c.flags) {
      EXPECT_TRUE(records.empty()) << c.kind;
      continue;
    }
    EXPECT_EQ(records, (Records{MouseRecord{32768, 16384, 0, *c.flags}})) << c.kind << " " << c.button;
  }
  EXPECT_EQ(input_records(MouseInput{-0.2, 1.3, "move", ""}), (Records{MouseRecord{0, 65535, 0, 0x8001}}));
}

// A release sets 0x0002 and an extended key sets 0x0001, so code 123 released carries 0x0003. A
// code without an entry gives an empty list.
TEST(InputMapping, KeyTable) {
  struct Case {
    std::uint16_t code;
    bool down;
    std::optional<KeyboardRecord> record;
  };
  for (const Case& c : {
           Case{36, true, KeyboardRecord{0x0D, 0, 0}},     Case{36, false, KeyboardRecord{0x0D, 0, 0x0002}},
           Case{123, false, KeyboardRecord{0x25, 0, 0x0003}}, Case{124, true, KeyboardRecord{0x27, 0, 0x0001}},
           Case{125, true, KeyboardRecord{0x28, 0, 0x0001}}, Case{126, false, KeyboardRecord{0x26, 0, 0x0003}},
           Case{54, true, KeyboardRecord{0x5C, 0, 0x0001}},  Case{55, true, KeyboardRecord{0x5B, 0, 0}},
           Case{61, true, KeyboardRecord{0xA5, 0, 0x0001}},  Case{62, false, KeyboardRecord{0xA3, 0, 0x0003}},
           Case{58, true, KeyboardRecord{0xA4, 0, 0}},       Case{59, true, KeyboardRecord{0xA2, 0, 0}},
           Case{56, true, KeyboardRecord{0xA0, 0, 0}},       Case{60, true, KeyboardRecord{0xA1, 0, 0}},
           Case{0, true, KeyboardRecord{0x41, 0, 0}},        Case{6, true, KeyboardRecord{0x5A, 0, 0}},
           Case{22, true, KeyboardRecord{0x36, 0, 0}},       Case{23, true, KeyboardRecord{0x35, 0, 0}},
           Case{24, true, KeyboardRecord{0xBB, 0, 0}},       Case{50, true, KeyboardRecord{0xC0, 0, 0}},
           Case{51, true, KeyboardRecord{0x08, 0, 0}},       Case{53, true, KeyboardRecord{0x1B, 0, 0}},
           Case{57, true, KeyboardRecord{0x14, 0, 0}},       Case{10, true, std::nullopt},
           Case{52, true, std::nullopt},                     Case{63, true, std::nullopt},
           Case{122, true, std::nullopt},                    Case{127, true, std::nullopt},
           Case{200, true, std::nullopt},                    Case{65535, false, std::nullopt},
       }) {
    const Records records = input_records(KeyInput{c.code, c.down});
    if (c.record) EXPECT_EQ(records, (Records{*c.record})) << c.code;
    else EXPECT_TRUE(records.empty()) << c.code;
  }
  int mapped = 0;
  // The counter is wider than the 16-bit code because a uint16_t would wrap at 0xFFFF and the loop
  // would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) mapped += key_table_entry(static_cast<std::uint16_t>(code)).has_value();
  EXPECT_EQ(mapped, 65);
}

// One unit is worth 40 and only the vertical sign flips: dy 3 gives -120, dx 2 gives 80. Each axis
// stops at 480, reached at 12 units, and the extremes must get there without overflowing. The
// vertical record comes first, and a zero axis gives none.
TEST(InputMapping, WheelAmounts) {
  struct Case {
    std::int32_t dx, dy;
    Records records;
  };
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  for (const Case& c : {
           Case{0, 3, {MouseRecord{0, 0, -120, 0x0800}}},
           Case{2, -1, {MouseRecord{0, 0, 40, 0x0800}, MouseRecord{0, 0, 80, 0x1000}}},
           Case{0, 20, {MouseRecord{0, 0, -480, 0x0800}}},
           Case{0, 12, {MouseRecord{0, 0, -480, 0x0800}}},
           Case{0, kMax, {MouseRecord{0, 0, -480, 0x0800}}},
           Case{0, kMin, {MouseRecord{0, 0, 480, 0x0800}}},
           Case{kMin, 0, {MouseRecord{0, 0, -480, 0x1000}}},
           Case{-13, 0, {MouseRecord{0, 0, -480, 0x1000}}},
           Case{0, 0, {}},
       }) {
    EXPECT_EQ(input_records(ScrollInput{c.dx, c.dy}), c.records) << c.dx << "," << c.dy;
  }
}

TEST(InputMapping, TextAsUtf16Units) {
  const auto typed = [](std::initializer_list<std::uint16_t> units) {
    Records out;
    for (std::uint16_t u : units) {
      out.emplace_back(KeyboardRecord{0, u, 0x0004});
      out.emplace_back(KeyboardRecord{0, u, 0x0006});
    }
    return out;
  };
  EXPECT_EQ(input_records(TextInput{"\xC3\xA9"}), typed({0x00E9}));
  // 0x1D11E less 0x10000 is 0xD11E; its upper bits, 0x34, make 0xD834 and its lower ten, 0x11E,
  // make 0xDD1E.
  EXPECT_EQ(input_records(TextInput{"\xF0\x9D\x84\x9E"}), typed({0xD834, 0xDD1E}));  // U+1D11E
  EXPECT_EQ(input_records(TextInput{"a\xE2\x9C\x93"}), typed({0x61, 0x2713}));
  EXPECT_TRUE(input_records(TextInput{""}).empty());
  // Bytes that are not UTF-8 are typed as the replacement character, one for each.
  EXPECT_EQ(input_records(TextInput{"\xFF" "a"}), typed({0xFFFD, 0x61}));
  // The bytes have the form of a sequence for 0xD800, which UTF-8 forbids, so each is replaced
  // separately.
  EXPECT_EQ(input_records(TextInput{"\xED\xA0\x80"}), typed({0xFFFD, 0xFFFD, 0xFFFD}));  // an encoded surrogate
  EXPECT_EQ(input_records(TextInput{"\xC3"}), typed({0xFFFD}));
}

}  // namespace
}  // namespace kelvora
