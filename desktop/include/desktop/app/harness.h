// The unattended self-test roles, chosen by RC_AUTOHOST and RC_AUTOVIEW ("--autohost CODE",
// "--autoview CODE"):
//
//   host role    shares this screen under the code, again and again: each time a session ends
//                it listens for the next viewer; a failure is logged and retried after a pause.
//   viewer role  joins the code, up to 15 attempts with a pause after each failure, then leaves
//                the link to the viewer's supervision, which redials the code when it dies.
//
// The roles run beside the page's commands and share the rendezvous cancel and the active
// session with them. Their only report is their "[harness]" log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rc-net/peer_event.h>
#include <rc-net/session.h>
#include <rc-net/signal/code_flows.h>
#include <runtime/spawn.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/app/log.h"
#include "desktop/viewer/viewer_supervisor.h"

namespace kelvora {

inline constexpr std::int32_t HARNESS_ATTEMPTS = 15;
inline constexpr std::chrono::milliseconds HARNESS_PAUSE{2000};
// The host role's least pause after a start that failed (the capture check or the consent): a
// desktop whose portal always fails is not asked again and again.
inline constexpr std::chrono::milliseconds HARNESS_START_PAUSE{5000};

enum class HarnessRoleKind { host, viewer };

struct HarnessRole {
  HarnessRoleKind kind = HarnessRoleKind::host;
  std::string code;  // the variable's value as read, blanks and all
};

// RC_AUTOHOST when it holds valid text (the empty value too): the host role, and RC_AUTOVIEW is
// not read; else RC_AUTOVIEW likewise: the viewer role; else none. A value that is not valid
// text counts as unset.
std::optional<HarnessRole> harness_role();

// Starts the host media of a host session that has just been made the active one.
using HarnessHostMedia =
    std::function<void(const runtime::Executor&, std::shared_ptr<rc_net::Session>, rc_net::PeerEventReceiver)>;

struct HarnessEnv {
  std::shared_ptr<App> app;
  // Every "[harness]" line: the log file and standard error.
  std::function<void(std::string_view)> log = [](std::string_view line) { log_and_print(line); };
  // After every failed pass or attempt; tests shorten it.
  std::chrono::milliseconds pause = HARNESS_PAUSE;
  // At least this long after the host role's failed start; tests shorten it.
  std::chrono::milliseconds start_pause = HARNESS_START_PAUSE;
  // Each wait of a rendezvous flow for the server; tests shorten it.
  std::chrono::milliseconds rendezvous_wait = rc_net::kRendezvousWait;
  // None: start_host_media with the application's session generation and capture height.
  HarnessHostMedia start_host_media;
  // The viewer role's link supervision; its start_media also starts the first session's media.
  ViewerSupervisorEnv supervision;
};

// The task of the roles: chooses the role and runs it; ends at once without a line when no role
// is chosen. The host role never ends; the viewer role ends once connected or after the 15th
// failed attempt and its pause.
runtime::Task<void> run_harness(HarnessEnv env);

}  // namespace kelvora
