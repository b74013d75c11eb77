// The account, presence and own-device commands of the dispatcher.
#pragma once

#include <memory>
#include <string_view>

#include <desktop/shell/invocation.h>
#include <runtime/task.h>

#include "desktop/account/presence.h"
#include "desktop/app/app_state.h"

namespace kelvora {

// The presence of the program: the supervisor's page events through the application handle,
// its tasks on `executor`.
PresenceOptions program_presence_options(const shell::AppHandle& handle, runtime::Executor executor);

// Whether the name is one of these commands.
bool is_account_command(std::string_view name);

// Decodes the arguments and starts the command's task on `executor`; false for another name.
bool run_account_command(const std::shared_ptr<App>& app, shell::Invocation& invocation,
                         const runtime::Executor& executor);

}  // namespace kelvora
