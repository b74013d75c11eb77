#pragma once
// The running application as the program's code reaches it from any thread: events to the
// page, the windows, the shared state, the services and the asynchronous runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/shell/autostart.h"
#include <runtime/result.h>

namespace kelvora::shell {

namespace detail {
class AppCore;
}

class AppHandle {
 public:
  AppHandle() = default;  // belongs to no shell: events go nowhere, no window is found
  explicit AppHandle(std::shared_ptr<detail::AppCore> core);

  // Delivers the event to every handler the page has registered for it with `listen`;
  // an empty payload is delivered as null. Events are not kept for later listeners.
  void emit(std::string_view event, std::string payload_json) const;

  // The address the window's web view shows; nullopt when no window has that label.
  std::optional<std::string> window_url(std::string_view label) const;
  // Loads the address in the window's web view (the current address reloads the page).
  runtime::Result<void> navigate(std::string_view label, const std::string& url) const;
  // Calls `watcher` on the event-loop thread with the window's handle as the desktop portal
  // names windows ("x11:<hex id>"), once it is known and whenever it changes; nothing when no
  // window has that label.
  void watch_dialog_parent(std::string_view label, std::function<void(const std::string&)> watcher) const;

  // The shared state registered for T with Builder::manage; throws ShellError when none was.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(typeid(T)));
  }

  // The asynchronous runtime's executor that main gave to the builder.
  boost::asio::any_io_executor executor() const;

  // The names of the registered shell services, in registration order.
  std::vector<std::string> services() const;
  // The launch-at-login service; null unless "autostart" is registered with an implementation.
  std::shared_ptr<AutostartService> autostart() const;

  // Ends the event loop; Shell::run returns `code`.
  void exit(int code) const;

 private:
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace kelvora::shell
