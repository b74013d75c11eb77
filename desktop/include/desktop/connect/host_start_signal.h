// Sharing this machine's screen under a session code: the host's rendezvous through the
// rendezvous server, then the session made the active one and its media started.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <desktop/host/session/host_media.h>
#include <desktop/host/session/host_supervisor.h>
#include <rc-net/signal/code_flows.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"

namespace kelvora {

// The capture check (nothing changes when it fails), a fresh rendezvous cancel, then the user's
// consent to share the screen (ask_screen_consent: "Screen sharing was not allowed." when the
// portal's dialog is refused) and the host flow under the code trimmed of white space, both
// raced against the cancel ("cancelled" when a stop or a newer rendezvous ends it). On success the new session replaces the active one and its
// media start on `executor`; the command then answers, meaning that the viewer has connected.
// With `emit`, the page is told "control-ended" when the session later closes by itself
// (tell_page_when_viewer_leaves).
runtime::Task<runtime::Result<void>> host_start_signal(std::shared_ptr<App> app, runtime::Executor executor,
                                                       std::string code, HostMediaOptions options = {},
                                                       std::chrono::milliseconds wait_limit = rc_net::kRendezvousWait,
                                                       PageEmit emit = {});

}  // namespace kelvora
