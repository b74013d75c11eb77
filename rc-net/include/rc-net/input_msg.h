// The control messages from the viewer to the host on the "rc" data channel, one compact JSON
// object per text message, tagged by "t".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <runtime/result.h>

namespace rc_net {

namespace input {

struct Mouse {  // "m"
  double x = 0;  // fraction of the picture's width, 0 left .. 1 right
  double y = 0;  // fraction of the picture's height, 0 top .. 1 bottom
  std::string kind;    // "move", "drag", "down", "up"
  std::string button;  // "left", "right"
  bool operator==(const Mouse&) const = default;
};
struct Key {  // "k"
  std::uint16_t code = 0;  // macOS virtual key code
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct Scroll {  // "s", whole lines
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Text {  // "u"
  std::string s;
  bool operator==(const Text&) const = default;
};
struct SetRes {  // "r", the capture height asked for
  std::uint32_t p = 0;
  bool operator==(const SetRes&) const = default;
};
struct Stats {  // "n", the viewer's receive report
  float fps = 0;
  std::uint32_t lost = 0;
  std::uint32_t jb = 0;
  std::optional<std::uint8_t> rl;    // 1 relayed, 0 direct, once known
  std::optional<std::uint32_t> rtt;  // milliseconds, when known
  bool operator==(const Stats&) const = default;
};
struct Kf {  // "q", keyframe request
  bool operator==(const Kf&) const = default;
};

}  // namespace input

using InputMsg = std::variant<input::Mouse, input::Key, input::Scroll, input::Text, input::SetRes,
                              input::Stats, input::Kf>;

// Appends the compact JSON text of the message. Non-finite floats are written as null.
void serialize_input_msg(const InputMsg& msg, std::string& out);
std::string input_msg_json(const InputMsg& msg);

// Reads one received text message strictly: an object with "t" anywhere (or the array form),
// unknown members ignored, a repeated field or "t" rejected, integers without fraction or
// exponent and within range, values nested to any depth. The error text says why; nothing
// shows it.
runtime::Result<InputMsg> deserialize_input_msg(std::string_view text);

}  // namespace rc_net
