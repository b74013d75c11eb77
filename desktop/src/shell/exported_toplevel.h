#pragma once
// A Wayland-native window exported through xdg-foreign: the compositor names it by a handle with
// which another client, the desktop portal's dialog, makes its own window a child of ours. The
// handle stays valid while this object (and the window's surface) lives. The protocol's second
// version (zxdg_exporter_v2) is used where the compositor has it, else its first (mutter 43 has
// only zxdg_exporter_v1); both give the same kind of handle.

#include <functional>
#include <memory>
#include <string>

struct wl_display;
struct wl_proxy;
struct wl_surface;

namespace kelvora::shell {

class ExportedToplevel {
 public:
  // Exports `surface`, the wl_surface of an xdg_toplevel on `display`. `on_handle` is called on the
  // thread that dispatches the display's default queue (the GUI thread) when the compositor names
  // the handle. Null when the compositor offers no exporter or the display fails.
  static std::unique_ptr<ExportedToplevel> start(wl_display* display, wl_surface* surface,
                                                 std::function<void(const std::string&)> on_handle);
  ~ExportedToplevel();
  ExportedToplevel(const ExportedToplevel&) = delete;
  ExportedToplevel& operator=(const ExportedToplevel&) = delete;

  // The compositor's handle event of either version; `data` is the ExportedToplevel.
  static void handle_event(void* data, const char* handle);

 private:
  ExportedToplevel() = default;

  int version_ = 0;  // of the protocol: 2 or 1
  wl_proxy* exporter_ = nullptr;  // zxdg_exporter_v2 or zxdg_exporter_v1
  wl_proxy* exported_ = nullptr;  // zxdg_exported_v2 or zxdg_exported_v1
  std::function<void(const std::string&)> on_handle_;
};

}  // namespace kelvora::shell
