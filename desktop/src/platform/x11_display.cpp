#include "x11_display.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace kelvora::platform {
namespace {

// Xlib has one error handler (and one I/O error handler) per process. Ours records errors of the displays opened here, keyed
// by display, and passes every other display's errors on to the handler it replaced.
class ErrorRegistry {
 public:
  static ErrorRegistry& instance() {
    static ErrorRegistry registry;
    return registry;
  }
  // Counted, because a display closed here may hand its address to one opened on another thread
  // before the closing side has removed it.
  void add(Display* d) {
    std::lock_guard lock(mutex_);
    errors_[d].users += 1;
  }
  void remove(Display* d) {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(d);
    if (it != errors_.end() && --it->second.users == 0) errors_.erase(it);
  }
  unsigned char take(Display* d) {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(d);
    if (it == errors_.end()) return 0;
    return std::exchange(it->second.code, 0);
  }

 private:
  ErrorRegistry() {
    previous_ = XSetErrorHandler(&ErrorRegistry::handle);
    previous_io_ = XSetIOErrorHandler(&ErrorRegistry::handle_io);
  }
  bool has(Display* d) {
    std::lock_guard lock(mutex_);
    return errors_.count(d) != 0;
  }
  // A lost connection of ours returns to Xlib, which then calls the display's exit handler
  // (on_connection_lost) instead of ending the process.
  static int handle_io(Display* d) {
    ErrorRegistry& self = instance();
    if (self.has(d)) return 0;
    return self.previous_io_ ? self.previous_io_(d) : 0;
  }
  static int handle(Display* d, XErrorEvent* event) {
    ErrorRegistry& self = instance();
    {
      std::lock_guard lock(self.mutex_);
      auto it = self.errors_.find(d);
      if (it != self.errors_.end()) {
        if (it->second.code == 0) it->second.code = event->error_code;  // keep the first one
        return 0;
      }
    }
    return self.previous_ ? self.previous_(d, event) : 0;
  }

  std::mutex mutex_;
  struct Entry {
    unsigned char code = 0;
    int users = 0;
  };
  std::map<Display*, Entry> errors_;
  XErrorHandler previous_ = nullptr;
  XIOErrorHandler previous_io_ = nullptr;
};

void on_connection_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

std::string display_name_text() {
  const char* name = std::getenv("DISPLAY");
  return name ? std::string(name) : std::string("(unset)");
}

runtime::Result<std::unique_ptr<XDisplay>> XDisplay::open() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return runtime::error(fmt::format("cannot open X display {}", display_name_text()));
  ErrorRegistry::instance().add(d);
  return std::unique_ptr<XDisplay>(new XDisplay(d));
}

XDisplay::XDisplay(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &on_connection_lost, &lost_);
}

XDisplay::~XDisplay() {
  if (!lost_.load()) XCloseDisplay(display_);
  ErrorRegistry::instance().remove(display_);
}

bool XDisplay::is_xwayland() const {
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  if (XQueryExtension(display_, "XWAYLAND", &opcode, &event_base, &error_base)) return true;
  if (!XRRQueryExtension(display_, &event_base, &error_base)) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root());
  if (!resources) return false;
  bool found = false;
  for (int i = 0; i < resources->noutput && !found; ++i) {
    if (XRROutputInfo* output = XRRGetOutputInfo(display_, resources, resources->outputs[i])) {
      found = output->name && std::strncmp(output->name, "XWAYLAND", 8) == 0;
      XRRFreeOutputInfo(output);
    }
  }
  XRRFreeScreenResources(resources);
  return found;
}

std::string XDisplay::sync_error() {
  if (lost_.load()) return "X display connection lost";
  XSync(display_, False);
  if (lost_.load()) return "X display connection lost";
  const unsigned char code = ErrorRegistry::instance().take(display_);
  if (code == 0) return {};
  char text[256] = {0};
  XGetErrorText(display_, code, text, sizeof text - 1);
  return text;
}

}  // namespace kelvora::platform
