// From each input message to the records that inject it; pure and fixed to the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <desktop/host/input/input_message.h>
#include <desktop/host/input/input_records.h>

namespace kelvora {

struct KeyTableEntry {
  std::uint16_t vk;
  bool extended;
};

// The virtual key for one of the 65 page key codes; none for every other code.
std::optional<KeyTableEntry> key_table_entry(std::uint16_t code);

// A picture fraction in the 0..65535 absolute space: above 1 is 65535, below 0 (and not a
// number) is 0, otherwise value * 65535 rounded with halves away from zero.
std::int32_t absolute_coordinate(double value);

// Wheel units for an amount of lines: lines * 40, limited to -480..480.
std::int32_t wheel_units(std::int64_t lines);

// The text's UTF-16 code units in order; bytes that are not UTF-8 count as U+FFFD.
std::vector<std::uint16_t> utf16_units(std::string_view utf8);

// The records that inject one message, in order (none for unknown codes and kinds, zero wheel
// amounts and empty text).
std::vector<InputRecord> input_records(const InputMessage& message);

}  // namespace kelvora
