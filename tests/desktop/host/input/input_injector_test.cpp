// What the injector plays and what it releases when the input ends.
#include <gtest/gtest.h>

#include <deque>

#include <desktop/host/input/input_injector.h>

namespace kelvora {
std::ostream& operator<<(std::ostream& os, const InputRecord& record);
namespace {

using Records = std::vector<InputRecord>;

struct RecordingSink : InputSink {
  Records sent;
  void send(const InputRecord& record) override { sent.push_back(record); }
};

TEST(InputInjector, ReleasesWhatIsStillHeldWhenTheInputEnds) {
  std::deque<InputMessage> queue{
      KeyInput{56, true},                          // left shift held
      KeyInput{62, true},                          // right control held (extended)
      KeyInput{0, true},  KeyInput{0, false},      // A pressed and released
      MouseInput{0.5, 0.5, "down", "left"},        // left button held
      MouseInput{0.5, 0.5, "down", "right"},       // right button pressed ...
      MouseInput{0.5, 0.5, "up", "right"},         // ... and released
      TextInput{"x"},                              // typed characters are never held
      KeyInput{52, true},                          // not in the table: nothing sent, nothing held
  };
  RecordingSink sink;
  input_thread(
      [&]() -> std::optional<InputMessage> {
        if (queue.empty()) return std::nullopt;
        InputMessage m = queue.front();
        queue.pop_front();
        return m;
      },
      sink);
  const Records played{
      KeyboardRecord{0xA0, 0, 0},        KeyboardRecord{0xA3, 0, 1},       KeyboardRecord{0x41, 0, 0},
      KeyboardRecord{0x41, 0, 2},        MouseRecord{32768, 32768, 0, 0x8003}, MouseRecord{32768, 32768, 0, 0x8009},
      MouseRecord{32768, 32768, 0, 0x8011}, KeyboardRecord{0, 'x', 4},     KeyboardRecord{0, 'x', 6},
      // the releases, where the pointer is
      KeyboardRecord{0xA0, 0, 2},        KeyboardRecord{0xA3, 0, 3},       MouseRecord{0, 0, 0, 0x0004},
  };
  EXPECT_EQ(sink.sent, played);
}

TEST(InputInjector, ReleaseAllReleasesOnce) {
  RecordingSink sink;
  InputInjector injector(sink);
  injector.inject_input(KeyInput{123, true});
  injector.inject_input(KeyInput{123, true});  // a repeat is one held key
  injector.release_all();
  injector.release_all();
  EXPECT_EQ(sink.sent, (Records{KeyboardRecord{0x25, 0, 1}, KeyboardRecord{0x25, 0, 1}, KeyboardRecord{0x25, 0, 3}}));
}

}  // namespace
}  // namespace kelvora
