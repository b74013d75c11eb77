#pragma once
// What every AppHandle of one shell shares.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/shell/autostart.h"
#include "gui_post.h"

namespace kelvora::shell {
class WebWindow;
}

namespace kelvora::shell::detail {

class AppCore {
 public:
  // Fixed when the shell is built; read from any thread.
  std::shared_ptr<GuiPost> gui;
  std::map<std::type_index, std::shared_ptr<void>> states;
  boost::asio::any_io_executor executor;
  std::vector<std::string> services;
  std::shared_ptr<AutostartService> autostart;

  // Touched on the event-loop thread only; emptied before the windows are destroyed.
  std::map<std::string, WebWindow*, std::less<>> windows;
};

}  // namespace kelvora::shell::detail
