// Link supervision of a viewer session joined through the rendezvous server: the supervisor
// watches the session, closes it when its video has gone quiet while the transport still
// looks open (a zombie), and when the session dies while it is still the active one it redials
// the last reconnect target, installs the restored session with its media and hands it to a
// fresh supervisor. The page hears "link-lost", "link-restored", "reconnect-needs-auth" and
// "reconnect-gave-up"; the log has the "[reconnect]" lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <rc-net/peer_event.h>
#include <rc-net/session.h>
#include <runtime/oneshot.h>
#include <runtime/result.h>
#include <runtime/task.h>
#include <runtime/time.h>

#include "desktop/app/app_state.h"
#include "desktop/app/log.h"

namespace kelvora {

inline constexpr std::uint32_t RECONNECT_ATTEMPTS = 12;

// The waits of the supervisor; tests shorten them.
struct SupervisorTimings {
  runtime::Clock::duration tick = std::chrono::seconds(2);           // how often the link is looked at
  runtime::Clock::duration zombie_quiet = std::chrono::seconds(12);  // no sign of life this long: zombie
  runtime::Clock::duration first_wait = std::chrono::seconds(1);     // before attempt 1; doubled after each
  runtime::Clock::duration max_wait = std::chrono::seconds(30);      // cap of the doubled wait
  std::uint32_t attempts = RECONNECT_ATTEMPTS;
};

// A session that a redial brought back, with what a device connect adds.
struct RestoredSession {
  std::shared_ptr<rc_net::Session> session;
  rc_net::PeerEventReceiver events;
  // Own-device connects only: the connection's ticket (none clears the stored one) and the
  // stop handle of its signalling socket's keep-alive.
  struct Device {
    std::optional<std::string> ticket;
    runtime::OneshotSender<std::monostate> keepalive_stop;
  };
  std::optional<Device> device;
};

// One redial of a target: the code flow or the device flow, with each flow's own waits.
using Redial = std::function<runtime::Task<runtime::Result<RestoredSession>>(ReconnectTarget)>;

struct ViewerSupervisorEnv {
  std::shared_ptr<App> app;
  // Sends a page event with a null payload.
  std::function<void(std::string_view)> emit;
  Redial redial;
  // Starts the viewer media of a restored session (normally start_viewer_media with the
  // application's frame slot); an error counts as a failed attempt.
  std::function<runtime::Result<void>(const runtime::Executor&, std::shared_ptr<rc_net::Session>,
                                      rc_net::PeerEventReceiver)>
      start_media;
  // Messages the host sent on the data channel so far (its heartbeats among them). Signs of
  // life besides video packets, so a still screen, which sends no video, is not taken for a
  // dead link. None: only video packets count.
  std::function<std::uint64_t(const rc_net::Session&)> host_messages;
  std::function<void(std::string_view)> log = [](std::string_view line) { log_and_print(line); };
  SupervisorTimings timings;
};

// Starts the supervisor of `session` as a detached task on `executor` and returns at once.
// The caller has set the reconnect target, installed the session and started its media.
void spawn_viewer_supervisor(const runtime::Executor& executor, ViewerSupervisorEnv env,
                             std::shared_ptr<rc_net::Session> session);

// Installs `session` as the active one (replace_active_session), starts its media with
// env.start_media and hands it to a fresh supervisor. When the media cannot start, the session
// is withdrawn again (withdraw_viewer_session) and the error returned. The caller has set the
// reconnect target.
runtime::Task<runtime::Result<void>> install_supervised_session(std::shared_ptr<App> app, ViewerSupervisorEnv env,
                                                                std::shared_ptr<rc_net::Session> session,
                                                                rc_net::PeerEventReceiver events);

// The supervisor itself, for callers that await its end (tests).
runtime::Task<void> viewer_supervisor(ViewerSupervisorEnv env, std::shared_ptr<rc_net::Session> session);

// True when the error text names an authentication rejection: it holds "2fa" or
// "invalid session" in any case.
bool is_auth_rejection(std::string_view error);

}  // namespace kelvora
