// The records that input injection plays, shaped like the system input records of the platform
// the program's numbers come from: mouse records in a 0..65535 absolute space with wheel units of
// 120 a notch, keyboard records by virtual key or by UTF-16 unit.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

namespace kelvora {

inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

inline constexpr std::int32_t kWheelDelta = 120;  // one wheel notch

struct MouseRecord {
  std::int32_t dx = 0;          // 0..65535 with kMouseAbsolute
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel amount; positive is up (vertical) or right (horizontal)
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

struct KeyboardRecord {
  std::uint16_t vk = 0;    // virtual key, 0 with kKeyUnicode
  std::uint16_t scan = 0;  // the UTF-16 unit with kKeyUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyboardRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyboardRecord>;

// Where records are played: the desktop's input system.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void send(const InputRecord& record) = 0;
  // Plays the records of one message in order; a sink that can play a run of records faster
  // together than one by one overrides it.
  virtual void send_all(std::span<const InputRecord> records) {
    for (const InputRecord& record : records) send(record);
  }
};

}  // namespace kelvora
