// The portal's input player: which remote input calls the injection records become.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <desktop/host/input/input_injector.h>
#include <desktop/host/input/input_mapping.h>

#include "platform/portal_input.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes each remote call as one line of text, in call order, into a vector it only refers to, so
// that vector must outlive it. The fixed stream size is what the expected coordinates rest on: a
// quarter of the way in is 0.25 * 1280 = 320 and 0.25 * 720 = 180.
class RecordingRemote final : public RemoteInput {
 public:
  explicit RecordingRemote(std::vector<std::string>& calls) : calls_(calls) {}
  std::pair<int, int> stream_size() override { return {1280, 720}; }
  void motion_absolute(double x, double y) override { say("motion_absolute " + num(x) + " " + num(y)); }
  void motion(double dx, double dy) override { say("motion " + num(dx) + " " + num(dy)); }
  void button(std::int32_t b, bool pressed) override { say("button " + std::to_string(b) + (pressed ? " down" : " up")); }
  void axis_discrete(std::uint32_t axis, std::int32_t steps) override {
    say("axis " + std::to_string(axis) + " " + std::to_string(steps));
  }
  void keycode(std::int32_t code, bool pressed) override { say("key " + std::to_string(code) + (pressed ? " down" : " up")); }
  void keysym(std::uint32_t sym, bool pressed) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", sym);
    say(std::string("keysym ") + hex + (pressed ? " down" : " up"));
  }

 private:
  // The cast drops the fraction, so the expected lines compare whole units only.
  static std::string num(double v) { return std::to_string(static_cast<long>(v)); }
  void say(std::string s) { calls_.push_back(std::move(s)); }
  std::vector<std::string>& calls_;
};

// A player on a clock that moves only when a test advances it or the player sleeps. The player is
// declared last because its construction already records calls, so the vector must exist by then.
// Its callbacks hold this object's address, so a rig must stay where it was built.
struct Rig {
  std::vector<std::string> calls;
  Clock::time_point clock = Clock::time_point{} + 1h;
  std::vector<Clock::duration> slept;
  PortalInputPlayer player{std::make_unique<RecordingRemote>(calls), PortalInputOptions{300ms, [this] { return clock; },
                                                                                         [this](Clock::time_point t) {
                                                                                           // The wait is measured before the clock jumps to the
                                                                                           // wake-up time; the other way round it would always
                                                                                           // be zero.
                                                                                           slept.push_back(t - clock);
                                                                                           clock = t;
                                                                                         }}};
  // Clears the log first, so the result holds only this message's calls and not the start-up ones.
  // A message may become several records, sent in order, or none.
  std::vector<std::string> play(const InputMessage& m) {
    calls.clear();
    for (const InputRecord& r : input_records(m)) player.send(r);
    return calls;
  }
};

// The settling time is 300 ms from construction. With 100 ms gone, the first key sleeps for the
// remaining 200 ms, and the release after it adds no second sleep.
TEST(PortalInputPlayer, BeginsWithAKeyAndAPointerMoveThatAddTheDevicesThenWaitsForThemOnce) {
  Rig rig;
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"key 42 down", "key 42 up", "motion 0 0"}));
  rig.clock += 100ms;
  EXPECT_EQ(rig.play(KeyInput{0, true}), (std::vector<std::string>{"key 30 down"}));
  ASSERT_EQ(rig.slept.size(), 1u);
  EXPECT_EQ(rig.slept[0], 200ms) << "the first event waits for the rest of the settling time";
  EXPECT_EQ(rig.play(KeyInput{0, false}), (std::vector<std::string>{"key 30 up"}));
  EXPECT_EQ(rig.slept.size(), 1u) << "only once";
}

// One message and the exact calls it must lead to; an empty list means that nothing may be sent.
// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct Played {
  const char* name;
  InputMessage message;
  std::vector<std::string> calls;
};
// GoogleTest finds this overload by the argument's type and prints the name in place of the raw
// bytes.
void PrintTo(const Played& p, std::ostream* os) { *os << p.name; }

class Plays : public ::testing::TestWithParam<Played> {};

// Each case gets a fresh rig, so no wheel remainder carries over from another case.
TEST_P(Plays, TheRecordsOfAMessage) {
  Rig rig;
  rig.clock += 1s;  // settled
  EXPECT_EQ(rig.play(GetParam().message), GetParam().calls);
}

// Positions outside the picture are held to its edge: -0.2 gives 0 and 1.3 gives the last row,
// 719. Twelve lines of wheel are 480 units, hence four steps, while one line is 40 and sends
// nothing. Characters up to U+00FF use their code point as keysym, so the bytes C3 A9 give 0xe9;
// higher ones add 0x1000000, so U+1F600 gives 0x101f600.
INSTANTIATE_TEST_SUITE_P(
    Messages, Plays,
    ::testing::Values(
        // Stream coordinates of a 1280x720 monitor, as the X11 path turns them into pixels.
        Played{"MoveToAQuarter", MouseInput{0.25, 0.25, "move", "left"}, {"motion_absolute 320 180"}},
        Played{"MoveOutside", MouseInput{-0.2, 1.3, "drag", "left"}, {"motion_absolute 0 719"}},
        Played{"LeftPress", MouseInput{0.5, 0.5, "down", "left"}, {"motion_absolute 640 360", "button 272 down"}},
        Played{"RightRelease", MouseInput{0.5, 0.5, "up", "right"}, {"motion_absolute 640 360", "button 273 up"}},
        Played{"UnknownKind", MouseInput{0.5, 0.5, "hover", "left"}, {}},
        // The wheel: 40 units a line, whole notches of 120 as steps, positive steps downwards.
        Played{"ThreeLinesDown", ScrollInput{0, 3}, {"axis 0 1"}},
        Played{"TwelveLinesUp", ScrollInput{0, -12}, {"axis 0 -4"}},
        Played{"OneLineIsLessThanANotch", ScrollInput{0, 1}, {}},
        Played{"SixLinesRight", ScrollInput{6, 0}, {"axis 1 2"}},
        // Keys by evdev code from the key table, left and right keys apart.
        Played{"KeyA", KeyInput{0, true}, {"key 30 down"}},
        Played{"Enter", KeyInput{36, false}, {"key 28 up"}},
        Played{"ArrowLeft", KeyInput{123, true}, {"key 105 down"}},
        Played{"RightControl", KeyInput{62, true}, {"key 97 down"}},
        Played{"LeftWindowsKey", KeyInput{55, true}, {"key 125 down"}},
        Played{"NotInTheTable", KeyInput{52, true}, {}},
        // Text by keysym, each character pressed and released; control characters by their keys.
        Played{"Text", TextInput{"a\xC3\xA9\n"},
               {"keysym 0x61 down", "keysym 0x61 up", "keysym 0xe9 down", "keysym 0xe9 up", "keysym 0xff0d down",
                "keysym 0xff0d up"}},
        Played{"AboveTheBasicPlane", TextInput{"\xF0\x9F\x98\x80"}, {"keysym 0x101f600 down", "keysym 0x101f600 up"}},
        Played{"ControlCharactersWithoutAKey", TextInput{"\x01\x7f"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One rig serves all four messages, because the remainder lives in the player. The step at 120
// uses the remainder up, so the way back starts from zero: -80 sends nothing and -120 sends one
// step up.
TEST(PortalInputPlayer, KeepsTheWheelsRemainderBetweenMessages) {
  Rig rig;
  rig.clock += 1s;
  EXPECT_EQ(rig.play(ScrollInput{0, 2}), (std::vector<std::string>{}));   // 80 units
  EXPECT_EQ(rig.play(ScrollInput{0, 1}), (std::vector<std::string>{"axis 0 1"}));  // 120 in all
  EXPECT_EQ(rig.play(ScrollInput{0, -2}), (std::vector<std::string>{}));
  EXPECT_EQ(rig.play(ScrollInput{0, -1}), (std::vector<std::string>{"axis 0 -1"}));
}

}  // namespace
}  // namespace kelvora::platform
