// An owned connection to the X display with its own record of protocol errors, so that a failed
// request is an error value here instead of Xlib's default of ending the process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include <runtime/result.h>

namespace kelvora::platform {

class XDisplay {
 public:
  // Opens the display named by DISPLAY.
  static runtime::Result<std::unique_ptr<XDisplay>> open();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  int screen() const { return DefaultScreen(display_); }
  Window root() const { return RootWindow(display_, screen()); }

  // Waits for every request sent so far and returns the protocol error they raised, as text,
  // or an empty text when none did. Clears the record.
  std::string sync_error();
  // True once the connection to the server was lost; the display is useless from then on.
  bool lost() const { return lost_.load(); }
  // Whether the server is XWayland (its XWAYLAND extension, or, where the server lacks that, a
  // RandR output named XWAYLAND...): the X server of a Wayland session, whose root window holds
  // only that session's X11 windows.
  bool is_xwayland() const;

 private:
  explicit XDisplay(Display* display);
  Display* display_;
  std::atomic<bool> lost_{false};
};

// The text of DISPLAY for messages, "(unset)" when it is not set.
std::string display_name_text();

}  // namespace kelvora::platform
