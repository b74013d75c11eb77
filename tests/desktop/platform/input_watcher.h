// Watching injected input from the X server's side: a focused window of the test's own that
// records the key and button events it gets, and where the pointer is.
#pragma once

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/test_window.h"

namespace kelvora::testing {

using namespace std::chrono_literals;

struct Received {
  int type;
  unsigned detail;  // button number, or 0
  KeySym keysym;    // for key events, as the client looks it up when it reads the event
  int x_root, y_root;
};

// A window with the input focus (by default covering an 800x600 screen) that records the input
// events it receives, read on a thread of its own as a real client would, keeping its keyboard
// map current.
class InputWatcher {
 public:
  explicit InputWatcher(int x = 0, int y = 0, unsigned width = 800, unsigned height = 600)
      : window_(x, y, width, height,
                KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask) {
    XSetInputFocus(window_.display(), window_.window(), RevertToParent, CurrentTime);
    // Load the keyboard map now, as a client does when it starts: Xlib loads it on first use,
    // and loading it while keys are remapped misses changes.
    XKeysymToKeycode(window_.display(), XK_a);
    XSync(window_.display(), False);
    reader_ = std::thread([this] { read(); });
  }
  ~InputWatcher() {
    stop_ = true;
    reader_.join();
  }

  std::vector<Received> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Received> events_of(int type) {
    std::vector<Received> out;
    for (const Received& r : events())
      if (r.type == type) out.push_back(r);
    return out;
  }
  // How often the key map changed between keystrokes: each run of key-map notifications with
  // no key event in it counts once.
  std::size_t key_map_changes_between_keys() {
    std::size_t changes = 0;
    bool in_run = false;
    for (const Received& r : events()) {
      if (r.type == MappingNotify) {
        if (!in_run) ++changes;
        in_run = true;
      } else if (r.type == KeyPress || r.type == KeyRelease) {
        in_run = false;
      }
    }
    return changes;
  }
  // Waits until `count` events of the type have come, at most 10 s.
  bool wait_count(int type, std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (events_of(type).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void read() {
    Display* d = window_.display();
    while (!stop_) {
      if (XPending(d) == 0) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      Received r{ev.type, 0, NoSymbol, 0, 0};
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;  // recorded: tells which keystrokes a change of the key map came between
        case KeyPress:
        case KeyRelease:
          r.keysym = XLookupKeysym(&ev.xkey, 0);
          break;
        case ButtonPress:
        case ButtonRelease:
          r.detail = ev.xbutton.button;
          r.x_root = ev.xbutton.x_root;
          r.y_root = ev.xbutton.y_root;
          break;
        case MotionNotify:
          r.x_root = ev.xmotion.x_root;
          r.y_root = ev.xmotion.y_root;
          break;
        default:
          continue;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(r);
    }
  }

  TestWindow window_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Received> events_;
};

// Where the pointer is, asked on a connection of its own.
inline std::pair<int, int> pointer_position(unsigned* mask = nullptr) {
  Display* d = XOpenDisplay(nullptr);
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned m = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &m);
  XCloseDisplay(d);
  if (mask) *mask = m;
  return {rx, ry};
}

}  // namespace kelvora::testing
