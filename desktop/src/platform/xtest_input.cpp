// Plays injection records through XTEST: absolute pointer motion over the root window, the left
// and right buttons as buttons 1 and 3, wheel units as clicks of buttons 4 to 7 (keeping what is
// left below a notch for the next record), keys by keysym, and characters through spare keycodes
// that are given the character's keysym for the keystroke.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <thread>
#include <vector>

#include <desktop/platform/xtest_input.h>

#include "x11_display.h"

namespace kelvora::platform {
namespace {

// How many spare keycodes take turns for typed characters: a character typed again soon after
// is likely to find its keycode still holding it, which saves the pauses of a map change.
constexpr std::size_t kMaxSpareKeycodes = 8;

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

  void send(const InputRecord& record) override {
    if (display_->lost()) return;
    if (const auto* mouse = std::get_if<MouseRecord>(&record)) play_mouse(*mouse);
    else play_key(std::get<KeyboardRecord>(record));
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
    for (int kc = max_keycode; kc >= min_keycode && spare_.size() < kMaxSpareKeycodes; --kc) {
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
    remainder += units;
    while (remainder >= kWheelDelta) {
      click(positive_button);
      remainder -= kWheelDelta;
    }
    while (remainder <= -kWheelDelta) {
      click(negative_button);
      remainder += kWheelDelta;
    }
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
    if (k.flags & kKeyUnicode) {
      if (!(k.flags & kKeyUp)) unicode_unit(k.scan);
      return;
    }
    const std::optional<std::uint32_t> keysym = keysym_for_virtual_key(k.vk);
    if (!keysym) return;
    const KeyCode keycode = XKeysymToKeycode(display_->get(), *keysym);
    if (keycode == 0) return;
    XTestFakeKeyEvent(display_->get(), keycode, (k.flags & kKeyUp) ? False : True, CurrentTime);
  }

  // Pairs surrogates back into characters; a lone surrogate types U+FFFD.
  void unicode_unit(std::uint16_t unit) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (pending_high_ && !low) {
      type_char(0xFFFD);
      pending_high_.reset();
    }
    if (high) {
      pending_high_ = unit;
    } else if (low) {
      if (!pending_high_) {
        type_char(0xFFFD);
        return;
      }
      type_char(0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (unit - 0xDC00));
      pending_high_.reset();
    } else {
      type_char(unit);
    }
  }

  void press_and_release(KeyCode keycode) {
    XTestFakeKeyEvent(display_->get(), keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_->get(), keycode, False, CurrentTime);
  }

  void type_char(char32_t cp) {
    Display* d = display_->get();
    // Line breaks and tabs are typed as the keys that make them.
    KeySym control = NoSymbol;
    if (cp == '\n' || cp == '\r') control = XK_Return;
    else if (cp == '\t') control = XK_Tab;
    else if (cp == '\b') control = XK_BackSpace;
    if (control != NoSymbol) {
      if (KeyCode keycode = XKeysymToKeycode(d, control)) press_and_release(keycode);
      return;
    }
    if (cp < 0x20 || cp == 0x7F || spare_.empty()) return;
    const KeySym keysym = keysym_for_code_point(cp);
    KeyCode keycode = 0;
    for (const auto& [kc, ks] : borrowed_)
      if (ks == keysym) keycode = kc;
    if (keycode == 0) {
      keycode = spare_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spare_.size();
      // Clients must have read the last keystroke before the key map changes (a client that
      // is still behind would read the keystroke with the new map) ...
      std::this_thread::sleep_until(last_keystroke_ + options_.remap_pause);
      KeySym syms[2] = {keysym, keysym};  // the same character with and without Shift
      XChangeKeyboardMapping(d, keycode, 2, syms, 1);
      XSync(d, False);
      // ... and must have seen the new meaning before the keystroke arrives.
      std::this_thread::sleep_for(options_.remap_pause);
    }
    press_and_release(keycode);
    XSync(d, False);
    last_keystroke_ = std::chrono::steady_clock::now();
    borrowed_[keycode] = keysym;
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
  std::optional<std::uint16_t> pending_high_;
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
  return std::unique_ptr<InputSink>(new XTestInput(std::move(display.value()), options));
}

}  // namespace kelvora::platform
