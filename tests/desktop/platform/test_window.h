// A window of the test's own on the X display, with its own connection: something to draw on
// and to receive injected input.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelvora::testing {

class TestWindow {
 public:
  TestWindow(int x, int y, unsigned width, unsigned height, long event_mask = 0) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open the test display");
    const int scr = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, scr), x, y, width, height, 0, 0, 0);
    // No window manager here; override-redirect keeps the place and size exact anyway.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attrs);
    XSelectInput(display_, window_, event_mask | ExposureMask);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    wait_for(Expose, std::chrono::seconds(5));
  }
  ~TestWindow() {
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }

  // Fills a rectangle of the window with 0xRRGGBB and waits until the server has drawn it.
  void fill(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window_, gc_, x, y, width, height);
    XSync(display_, False);
  }

  // Waits up to `limit` for an event of the type; true when one came.
  bool wait_for(int type, std::chrono::milliseconds limit, XEvent* out = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == type) {
          if (out) *out = event;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
};

}  // namespace kelvora::testing
