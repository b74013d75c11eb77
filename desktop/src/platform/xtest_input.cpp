// Plays injection records through XTEST: absolute pointer motion over the root window, the left
// and right buttons as buttons 1 and 3, wheel units as clicks of buttons 4 to 7 (keeping what is
// left below a notch for the next record), keys by keysym, and characters through spare keycodes
// that are given the characters' keysyms for their keystrokes, many keycodes at one change of the
// key map.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <desktop/platform/xtest_input.h>

#include "input_playing.h"
#include "x11_display.h"

namespace kelvora::platform {
namespace {

class XTestInput final : public InputSink {
 public:
  XTestInput(std::unique_ptr<XDisplay> display, const XTestOptions& options)
      : display_(std::move(display)), options_(options) {
    Display* d = display_->get();
    XSelectInput(d, display_->root(), StructureNotifyMask);
    read_screen_size();
    find_spare_keycodes();
  }

  ~XTestInput() override {
    if (display_->lost()) return;
    Display* d = display_->get();
    if (!borrowed_.empty()) std::this_thread::sleep_for(options_.remap_pause);
    for (const auto& [keycode, keysym] : borrowed_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, keycode, 2, none, 1);
    }
    XSync(d, False);
  }

  void send(const InputRecord& record) override { send_all(std::span(&record, 1)); }

  // Characters in a row are typed together: each change of the key map serves as many of them
  // as there are spare keycodes, so long texts are not slowed by one pause per character.
  void send_all(std::span<const InputRecord> records) override {
    if (display_->lost()) return;
    std::u32string text;
    for (const InputRecord& record : records) {
      const auto* key = std::get_if<KeyboardRecord>(&record);
      if (key && (key->flags & kKeyUnicode)) {
        if (!(key->flags & kKeyUp)) joiner_.add(key->scan, text);
        continue;
      }
      type_text(text);
      text.clear();
      if (const auto* mouse = std::get_if<MouseRecord>(&record)) play_mouse(*mouse);
      else play_key(*key);
    }
    type_text(text);
    XFlush(display_->get());
  }

 private:
  void read_screen_size() {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display_->get(), display_->root(), &attrs)) {
      width_ = attrs.width;
      height_ = attrs.height;
    }
  }

  // Keeps the screen size current when the screen is resized.
  void drain_events() {
    Display* d = display_->get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == display_->root()) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      }
    }
  }

  void find_spare_keycodes() {
    Display* d = display_->get();
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(d, &min_keycode, &max_keycode);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per);
    if (!map) return;
    // From the top down: high keycodes are the least likely to be on a real keyboard.
    for (int kc = max_keycode; kc >= min_keycode && spare_.size() < options_.spare_keycodes; --kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - min_keycode) * per + j] != NoSymbol) empty = false;
      if (empty) spare_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  void click(unsigned button) {
    XTestFakeButtonEvent(display_->get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display_->get(), button, False, CurrentTime);
  }

  // Whole notches as clicks; the remainder stays for the next amount on the same axis.
  void wheel(std::int32_t& remainder, std::int32_t units, unsigned positive_button, unsigned negative_button) {
    const std::int32_t notches = take_wheel_notches(remainder, units);
    for (std::int32_t i = 0; i < notches; ++i) click(positive_button);
    for (std::int32_t i = 0; i > notches; --i) click(negative_button);
  }

  void play_mouse(const MouseRecord& m) {
    Display* d = display_->get();
    if ((m.flags & kMouseMove) && (m.flags & kMouseAbsolute)) {
      drain_events();
      XTestFakeMotionEvent(d, display_->screen(), absolute_to_pixel(m.dx, width_), absolute_to_pixel(m.dy, height_),
                           CurrentTime);
    }
    if (m.flags & kMouseLeftDown) XTestFakeButtonEvent(d, 1, True, CurrentTime);
    if (m.flags & kMouseLeftUp) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    if (m.flags & kMouseRightDown) XTestFakeButtonEvent(d, 3, True, CurrentTime);
    if (m.flags & kMouseRightUp) XTestFakeButtonEvent(d, 3, False, CurrentTime);
    if (m.flags & kMouseWheel) wheel(vertical_remainder_, m.mouse_data, 4, 5);
    if (m.flags & kMouseHWheel) wheel(horizontal_remainder_, m.mouse_data, 7, 6);
  }

  void play_key(const KeyboardRecord& k) {
    const std::optional<std::uint32_t> keysym = keysym_for_virtual_key(k.vk);
    if (!keysym) return;
    const KeyCode keycode = XKeysymToKeycode(display_->get(), *keysym);
    if (keycode == 0) return;
    XTestFakeKeyEvent(display_->get(), keycode, (k.flags & kKeyUp) ? False : True, CurrentTime);
  }

  void press_and_release(KeyCode keycode) {
    XTestFakeKeyEvent(display_->get(), keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_->get(), keycode, False, CurrentTime);
  }

  // The key that makes a line break, tab or backspace; 0 for other characters.
  KeyCode control_keycode(char32_t cp) {
    const std::optional<std::uint32_t> control = control_character_keysym(cp);
    return control ? XKeysymToKeycode(display_->get(), *control) : 0;
  }

  // A spare keycode that holds `keysym` once `changes` are made; 0 when none does.
  KeyCode holding(KeySym keysym, const std::map<KeyCode, KeySym>& changes) const {
    for (const auto& [kc, ks] : changes)
      if (ks == keysym) return kc;
    for (const auto& [kc, ks] : borrowed_)
      if (ks == keysym && !changes.contains(kc)) return kc;
    return 0;
  }

  // The next spare keycode in turn that the round does not rely on; 0 when it relies on all.
  KeyCode free_spare(const std::set<KeyCode>& used) {
    for (std::size_t tries = 0; tries < spare_.size(); ++tries) {
      const KeyCode kc = spare_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spare_.size();
      if (!used.contains(kc)) return kc;
    }
    return 0;
  }

  // Gives the keycodes their keysyms, one request per run of neighbouring keycodes, the same
  // character with and without Shift.
  void change_key_map(const std::map<KeyCode, KeySym>& changes) {
    Display* d = display_->get();
    for (auto it = changes.begin(); it != changes.end();) {
      std::vector<KeySym> syms;
      const KeyCode first = it->first;
      KeyCode next = first;
      while (it != changes.end() && it->first == next) {
        syms.push_back(it->second);
        syms.push_back(it->second);
        borrowed_[it->first] = it->second;
        ++it;
        ++next;
      }
      XChangeKeyboardMapping(d, first, 2, syms.data(), static_cast<int>(syms.size() / 2));
    }
  }

  // Types the characters in rounds: a round takes characters until a new one finds no spare
  // keycode left that the round does not already rely on, changes the key map once for all its
  // new characters, then types them.
  void type_text(const std::u32string& text) {
    Display* d = display_->get();
    std::size_t i = 0;
    while (i < text.size() && !display_->lost()) {
      std::vector<KeyCode> round;  // per character, 0: nothing to type
      std::map<KeyCode, KeySym> changes;
      std::set<KeyCode> used;
      for (; i < text.size(); ++i) {
        const char32_t cp = text[i];
        if (const KeyCode control = control_keycode(cp)) {
          round.push_back(control);
          continue;
        }
        if (!typeable_character(cp) || spare_.empty()) {
          round.push_back(0);
          continue;
        }
        const KeySym keysym = keysym_for_code_point(cp);
        KeyCode keycode = holding(keysym, changes);
        if (keycode == 0) {
          keycode = free_spare(used);
          if (keycode == 0) break;  // the next round takes it
          changes[keycode] = keysym;
        }
        used.insert(keycode);
        round.push_back(keycode);
      }
      if (!changes.empty()) {
        // Clients must have read the last keystrokes before the key map changes (a client that
        // is still behind would read them with the new map) ...
        std::this_thread::sleep_until(last_keystroke_ + options_.remap_pause);
        change_key_map(changes);
        XSync(d, False);
        // ... and must have seen the new meanings before the keystrokes arrive.
        std::this_thread::sleep_for(options_.remap_pause);
      }
      for (const KeyCode keycode : round)
        if (keycode != 0) press_and_release(keycode);
      XSync(d, False);
      if (!used.empty()) last_keystroke_ = std::chrono::steady_clock::now();
    }
  }

  std::unique_ptr<XDisplay> display_;
  XTestOptions options_;
  int width_ = 1;
  int height_ = 1;
  std::int32_t vertical_remainder_ = 0;
  std::int32_t horizontal_remainder_ = 0;
  std::vector<KeyCode> spare_;
  std::size_t next_spare_ = 0;
  std::map<KeyCode, KeySym> borrowed_;  // spare keycodes given a keysym, given back at the end
  std::chrono::steady_clock::time_point last_keystroke_{};  // of a borrowed keycode
  Utf16Joiner joiner_;
};

}  // namespace

runtime::Result<std::unique_ptr<InputSink>> open_xtest_input(const XTestOptions& options) {
  auto display = XDisplay::open();
  if (!display) return std::move(display).take_error();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.value()->get(), &event_base, &error_base, &major, &minor))
    return runtime::error("the X display has no XTEST extension");
  // Input into XWayland reaches only its X11 windows (or a hidden one), never the Wayland ones.
  if (display.value()->is_xwayland())
    return runtime::error(fmt::format("the X display {} is XWayland, which reaches only the X11 windows of a Wayland session",
                                      display_name_text()));
  return std::unique_ptr<InputSink>(new XTestInput(std::move(display.value()), options));
}

}  // namespace kelvora::platform
