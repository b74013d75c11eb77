// The page's two viewer connects of the canvas path: a pasted offer answered by hand
// (`viewer_connect`) and a host joined by session code with link supervision
// (`viewer_connect_signal`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/viewer_media.h"
#include "desktop/viewer/viewer_supervisor.h"

namespace kelvora {

// Answers the host's offer with no STUN or TURN server, forgets the reconnect target (a manual
// session is never redialled), installs the session and starts its media. The reply is the
// complete answer. Nothing changes when the offer is refused.
runtime::Task<runtime::Result<std::string>> viewer_connect(std::shared_ptr<App> app, std::string offer,
                                                           ViewerMediaOptions media = {});

// Joins the host under the code (trimmed of white space) through the rendezvous server, raced
// against the rendezvous cancel ("cancelled"); then stores the code as the reconnect target,
// installs the session, starts its media and its supervisor.
runtime::Task<runtime::Result<void>> viewer_connect_signal(std::shared_ptr<App> app, ViewerSupervisorEnv supervision,
                                                           std::string code);

// The supervisor environment of the program: redials by code through the rendezvous server,
// starts the media of a restored session into the application's frame slot, events through
// `emit`, and each session's host's word whether it plays input through `host_control`.
ViewerSupervisorEnv viewer_supervisor_env(std::shared_ptr<App> app, std::function<void(std::string_view)> emit,
                                          std::function<void(bool control)> host_control = {});

}  // namespace kelvora
