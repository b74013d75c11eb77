// The viewer's input as the host receives it: pointer, key, wheel and text messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kelvora {

// Pointer position as a fraction of the shared picture (0 left/top, 1 right/bottom).
struct MouseInput {
  double x = 0;
  double y = 0;
  std::string kind;    // "move", "drag", "down", "up"
  std::string button;  // "right" for the right button, anything else the left one
};

// A key in the page's key numbering (see key_table_entry).
struct KeyInput {
  std::uint16_t code = 0;
  bool down = false;
};

// Wheel amounts in lines: positive dx to the right, positive dy downwards.
struct ScrollInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// UTF-8 text typed as characters.
struct TextInput {
  std::string s;
};

using InputMessage = std::variant<MouseInput, KeyInput, ScrollInput, TextInput>;

}  // namespace kelvora
