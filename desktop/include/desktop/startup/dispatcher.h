// The command dispatcher: every invocation of the page reaches the back end here.
#pragma once

#include <memory>

#include <desktop/shell/shell.h>

#include "desktop/app/app_state.h"

namespace kelvora {

// Handles the program's commands; false for any other name (the shell then answers
// "Command {} not found"). Inline commands answer before this returns.
bool invoke_handler(const std::shared_ptr<App>& app, shell::Invocation& invocation);

}  // namespace kelvora
