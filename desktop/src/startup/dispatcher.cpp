#include "desktop/startup/dispatcher.h"

#include <string_view>

#include "desktop/app/engine_status.h"

namespace kelvora {

bool invoke_handler(const std::shared_ptr<App>& app, shell::Invocation& inv) {
  const std::string_view name = inv.command;
  if (name == "engine_status") {
    inv.responder.json(engine_status_json(*app));
    return true;
  }
  return false;
}

}  // namespace kelvora
