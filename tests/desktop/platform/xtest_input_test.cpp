// Injection into a real X server, observed by a client window of the test's own.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <desktop/host/input/input_injector.h>
#include <desktop/host/input/input_mapping.h>
#include <desktop/platform/xtest_input.h>

#include "platform/input_watcher.h"
#include "platform/x_server.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::InputWatcher;
using testing::pointer_position;
using testing::PrivateXServer;
using testing::Received;

// Each test gets a server of its own and a sink connected to it. The sink is declared after the
// server, so it is destroyed first, while the display it talks to is still up.
class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to come first: its constructor points DISPLAY at the new Xvfb, and the sink
    // opened below finds its display through that variable. A skip here returns before `sink_` is
    // set, and gtest then leaves out the test body.
    server_ = std::make_unique<PrivateXServer>();
    if (!server_->ok()) GTEST_SKIP() << server_->skip_reason();
    auto sink = platform::open_xtest_input();
    ASSERT_TRUE(sink) << sink.error();
    sink_ = std::move(sink.value());
  }
  // Sends the records straight to the sink, with no InputInjector between, so nothing here
  // remembers what is held. Tests that need release_all() build an injector themselves.
  void inject(const InputMessage& message) {
    for (const InputRecord& r : input_records(message)) sink_->send(r);
  }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<InputSink> sink_;
};

TEST_F(XTestInjection, PointerGoesToThePlaceInThePicture) {
  struct Case {
    double x, y;
    int px, py;
  };
  // The fractions span the last pixel, not the size: 0.75 of 599 is 449.25, hence 449, where 0.75
  // of 600 would give 450. Halves round up, as 0.5 of 799 is 399.5 and lands on 400. Values
  // outside 0 to 1 are clamped to the edge.
  for (const Case& c : {Case{0.5, 0.5, 400, 300}, Case{0, 0, 0, 0}, Case{1, 1, 799, 599}, Case{0.25, 0.75, 200, 449},
                        Case{-1, 2, 0, 599}}) {
    inject(MouseInput{c.x, c.y, "move", ""});
    std::pair<int, int> at;
    // The server handles the motion in its own time, so the position is polled for up to 2 s
    // before it is judged.
    for (int i = 0; i < 200 && (at = pointer_position()) != std::pair{c.px, c.py}; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(at, (std::pair{c.px, c.py})) << c.x << "," << c.y;
  }
}

TEST_F(XTestInjection, ButtonsAndWheelNotches) {
  InputWatcher watcher;
  inject(MouseInput{0.5, 0.5, "down", "left"});
  inject(MouseInput{0.5, 0.5, "up", "left"});
  inject(MouseInput{0.25, 0.5, "down", "right"});
  inject(MouseInput{0.25, 0.5, "up", "right"});
  inject(ScrollInput{0, 3});                                                    // -120: one notch down
  for (int i = 0; i < 3; ++i) inject(ScrollInput{0, -1});                      // 3 x +40: one notch up
  inject(ScrollInput{2, 0});                                                    // +80: nothing yet
  inject(ScrollInput{1, 0});                                                    // +40 more: one notch right
  inject(ScrollInput{-13, 0});                                                  // -480: four notches left
  // Nine presses are two clicks and seven wheel notches (1 down, 1 up, 1 right, 4 left), since X
  // reports each notch as a button press and release.
  ASSERT_TRUE(watcher.wait_count(ButtonPress, 9));
  std::vector<unsigned> pressed;
  for (const Received& r : watcher.events_of(ButtonPress)) pressed.push_back(r.detail);
  // X numbers the buttons 1 left, 3 right, 4 wheel up, 5 wheel down, 6 wheel left and 7 wheel
  // right. The order matters as much as the counts.
  EXPECT_EQ(pressed, (std::vector<unsigned>{1, 3, 5, 4, 7, 6, 6, 6, 6}));
  ASSERT_TRUE(watcher.wait_count(ButtonRelease, 9));
  const auto presses = watcher.events_of(ButtonPress);
  // The pointer must already be in place when the button goes down: 0.25 of 799 is 199.75, so the
  // second press is at 200.
  EXPECT_EQ(std::pair(presses[0].x_root, presses[0].y_root), std::pair(400, 300));
  EXPECT_EQ(std::pair(presses[1].x_root, presses[1].y_root), std::pair(200, 300));
}

TEST_F(XTestInjection, EveryKeyOfTheTableArrivesByKeysym) {
  InputWatcher watcher;
  std::vector<KeySym> expected;
  for (std::uint32_t code = 0; code <= 130; ++code) {
    const auto entry = key_table_entry(static_cast<std::uint16_t>(code));
    if (!entry) continue;
    // Dereferenced unchecked, so every virtual key in the table must have a keysym.
    expected.push_back(*platform::keysym_for_virtual_key(entry->vk));
    inject(KeyInput{static_cast<std::uint16_t>(code), true});
    inject(KeyInput{static_cast<std::uint16_t>(code), false});
  }
  // Pins the number of table entries, so that the comparison below cannot pass on an empty or
  // shortened table.
  ASSERT_EQ(expected.size(), 65u);
  // Waiting for the last release is enough, because each press was sent before its release.
  ASSERT_TRUE(watcher.wait_count(KeyRelease, 65));
  std::vector<KeySym> pressed;
  for (const Received& r : watcher.events_of(KeyPress)) pressed.push_back(r.keysym);
  EXPECT_EQ(pressed, expected);
  // A few by name, so the table itself is checked too.
  EXPECT_EQ(platform::keysym_for_virtual_key(0x41), std::optional<std::uint32_t>(XK_a));
  EXPECT_EQ(platform::keysym_for_virtual_key(0x0D), std::optional<std::uint32_t>(XK_Return));
  EXPECT_EQ(platform::keysym_for_virtual_key(0x25), std::optional<std::uint32_t>(XK_Left));
  EXPECT_EQ(platform::keysym_for_virtual_key(0x5C), std::optional<std::uint32_t>(XK_Super_R));
  EXPECT_EQ(platform::keysym_for_virtual_key(0xC0), std::optional<std::uint32_t>(XK_grave));
  EXPECT_EQ(platform::keysym_for_virtual_key(0x70), std::nullopt);  // not produced by the key table
}

// Counts the keycodes that carry no keysym in any column, which are the ones free for borrowing.
// It opens its own connection, so it reads the map as the server holds it, and it needs DISPLAY to
// name a running server.
int empty_keycodes() {
  Display* d = XOpenDisplay(nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  int empty = 0;
  for (int kc = 0; kc <= max - min; ++kc) {
    bool none = true;
    // The map is one flat array with `per` keysyms for each keycode, and row 0 belongs to keycode
    // `min`, not to keycode 0.
    for (int j = 0; j < per; ++j) none = none && map[kc * per + j] == NoSymbol;
    empty += none;
  }
  XFree(map);
  XCloseDisplay(d);
  return empty;
}

TEST_F(XTestInjection, TypedTextArrivesWholeAndBorrowedKeysAreGivenBack) {
  const int spare_before = empty_keycodes();
  platform::XTestOptions few;
  few.spare_keycodes = 4;
  auto sink = platform::open_xtest_input(few);
  ASSERT_TRUE(sink) << sink.error();
  sink_ = std::move(sink.value());
  {
    InputWatcher watcher;
    // More distinct characters than borrowed keys, so keys are re-used for new characters.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C! \xE2\x9C\x93\xF0\x9D\x84\x9E okay\tZ\n";
    // The same text by code point, 21 in all. UTF-32 gives the clef one element although it takes
    // four bytes in UTF-8, so size() is also the number of key releases to wait for.
    const std::u32string chars = U"Grüße, 世界! ✓𝄞 okay\tZ\n";
    inject(TextInput{text});
    ASSERT_TRUE(watcher.wait_count(KeyRelease, chars.size()));
    std::vector<KeySym> expected;
    for (char32_t c : chars) {
      if (c == U'\n') expected.push_back(XK_Return);
      else if (c == U'\t') expected.push_back(XK_Tab);
      else expected.push_back(platform::keysym_for_code_point(c));
    }
    std::vector<KeySym> typed;
    for (const Received& r : watcher.events_of(KeyPress)) typed.push_back(r.keysym);
    EXPECT_EQ(typed, expected);
  }
  // Borrowed keycodes are due back once the sink is gone, so it must be destroyed before the map
  // is counted again.
  sink_.reset();
  EXPECT_EQ(empty_keycodes(), spare_before);
}

TEST_F(XTestInjection, ALongTextOfUncommonCharactersChangesTheKeyMapOncePerRoundOfCharacters) {
  // 64 KB of CJK characters, 2000 distinct ones over and over: none is on the keyboard.
  std::string text;
  std::size_t chars = 0;
  // Each character takes three bytes, so the loop stops at 21845 characters and 65535 bytes. For
  // example, 0x4E00 is encoded as E4 B8 80.
  while (text.size() + 3 <= 65536) {
    const char32_t cp = 0x4E00 + static_cast<char32_t>(chars % 2000);
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
    ++chars;
  }
  const int spare_before = empty_keycodes();
  ASSERT_GE(spare_before, 16) << "the server's key map leaves too few keycodes free";
  {
    InputWatcher watcher;
    // The injector works on `*sink_`, so it lives in this inner scope and is gone before the sink
    // is reset below.
    InputInjector injector(*sink_);
    injector.inject_input(TextInput{text});
    ASSERT_TRUE(watcher.wait_count(KeyRelease, chars));
    EXPECT_EQ(watcher.events_of(KeyPress).size(), chars);
    // One change of the map per character would hold the input thread for minutes; each change
    // now serves a round of characters.
    EXPECT_LE(watcher.key_map_changes_between_keys(), chars / 8) << chars << " characters";
  }
  sink_.reset();
  EXPECT_EQ(empty_keycodes(), spare_before);
}

TEST_F(XTestInjection, ReleaseAllLiftsHeldKeysAndButtons) {
  Display* d = XOpenDisplay(nullptr);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  const auto shift_down = [&] {
    char keys[32];
    XQueryKeymap(d, keys);
    // XQueryKeymap fills 256 bits, one per keycode: keycode 50, say, is bit 2 of byte 6.
    return (keys[shift / 8] >> (shift % 8)) & 1;
  };
  InputInjector injector(*sink_);
  injector.inject_input(KeyInput{56, true});
  injector.inject_input(MouseInput{0.5, 0.5, "down", "left"});
  unsigned mask = 0;
  // Both must be seen down before the release, otherwise the checks after it would pass without
  // anything having been lifted.
  for (int i = 0; i < 200 && !(shift_down() && (mask & Button1Mask)); ++i) {
    pointer_position(&mask);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(shift_down());
  ASSERT_TRUE(mask & Button1Mask);

  // Nothing tells it what to lift, so the injector has to know from the two messages above that
  // Shift and the left button are held.
  injector.release_all();
  for (int i = 0; i < 200 && (shift_down() || (mask & Button1Mask)); ++i) {
    pointer_position(&mask);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(shift_down());
  EXPECT_FALSE(mask & Button1Mask);
  XCloseDisplay(d);
}

TEST_F(XTestInjection, LostDisplayIsSurvived) {
  inject(MouseInput{0.5, 0.5, "move", ""});
  // Returns only after Xvfb has been terminated and reaped, so everything sent below meets a dead
  // connection.
  server_.reset();
  for (int i = 0; i < 3; ++i) {
    inject(MouseInput{0.1, 0.1, "down", "left"});
    inject(TextInput{"\xE2\x9C\x93"});
  }
  // Closing the sink must survive the lost server too. Xlib's default handler for a broken
  // connection exits the process, so reaching the next line is the actual check.
  sink_.reset();
  SUCCEED() << "the process lives on";
}

// Uses no fixture, so it runs even where there is no X server. The error must name the display
// that was tried.
TEST(XTestInput, NoDisplayIsAnError) {
  testing::ScopedEnv env;
  env.set("DISPLAY", ":59999");
  auto sink = platform::open_xtest_input();
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "cannot open X display :59999");
}

}  // namespace
}  // namespace kelvora
