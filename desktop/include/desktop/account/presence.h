// Presence: while this device is available for control, a long-lived signalling socket stays
// registered under the account session and the device's name. Through it the rendezvous server
// announces connect requests of the account's other devices, and the host's half of each peer
// session is negotiated on it. The presence loop reconnects with a growing back-off and hands
// what happens to the host supervisor as `PresenceEvent`s; it takes `PresenceCommand`s (stop,
// consent) from the commands, the sign-out and the supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <runtime/channel.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/host/capture/capture.h"
#include "desktop/host/session/host_supervisor.h"

namespace kelvora {

inline constexpr std::size_t kPresenceCommandCapacity = 8;

// The waits of the loop; tests shorten them. The back-off counts whole units (a second each
// unless shortened), and its log line shows that count.
struct PresenceTimings {
  std::chrono::milliseconds backoff_unit = std::chrono::seconds(1);
  std::uint32_t first_backoff = 1;
  std::uint32_t max_backoff = 60;
  // A connection that lasted longer than this many units starts the back-off afresh.
  std::uint32_t backoff_reset_after = 60;
  std::chrono::milliseconds keepalive = std::chrono::seconds(25);
  // How long a connecting viewer waits for this host to take its connect (its wait for the
  // offer): the screen-sharing dialog of an accepted connect is given that long, and a consent
  // not handed to the connect's session within it is closed.
  std::chrono::milliseconds viewer_wait = std::chrono::seconds(180);
};

struct PresenceOptions {
  PresenceTimings timings;
  LogFn log = &log_and_print;
  // The host supervisor started beside the loop: page events, executor, verify wait, media.
  SupervisorOptions supervisor;
  // The window the consent's dialog belongs to, read when a connect is accepted; empty: the
  // loop's App's (App::dialog_parent).
  std::function<std::string()> dialog_parent;
};

// What one presence connection ended with.
enum class PresenceEnd {
  stopped,       // a stop was asked for, or the command channel is closed
  socket_ended,  // the server closed the socket, the stream ended or a keep-alive failed
};

// Makes the device available: the capture test (skipped with RC_SYNTH_CAPTURE set), the session
// test ("sign in and complete 2FA first"), then, unless a loop already runs, the two channels,
// the command sender in `App.presence_tx`, the host supervisor and the presence loop.
runtime::Task<runtime::Result<void>> go_available(std::shared_ptr<App> app, PresenceOptions options);

// Repeats `presence_session` with the newest session token until a stop, the command channel's
// end or a missing session; then empties `App.presence_tx` if it still holds this loop's sender
// and releases the event sender, which ends the host supervisor.
runtime::Task<void> presence_loop(std::shared_ptr<App> app, std::string url, std::string device,
                                  runtime::Receiver<PresenceCommand> commands,
                                  runtime::Sender<PresenceEvent> events, PresenceOptions options);

// One connection: opens the socket, registers, then serves keep-alive pings, the server's
// messages and the commands until a stop (stopped, after a close message), the socket's end
// (socket_ended) or an error. The user is asked to share the screen for an accepted connect
// beside all that; a "peer-gone" while no session of it runs yet means its viewer gave up, which
// closes the dialog or the consent given for it. Ending closes them too.
runtime::Task<runtime::Result<PresenceEnd>> presence_session(const std::string& url, const std::string& session,
                                                             const std::string& device,
                                                             runtime::Receiver<PresenceCommand>& commands,
                                                             runtime::Sender<PresenceEvent> events,
                                                             const PresenceOptions& options);

// The page's commands.
runtime::Task<runtime::Result<void>> presence_start(std::shared_ptr<App> app, PresenceOptions options);
// Takes the sender out and sends Stop on it; always succeeds, without waiting for the loop.
runtime::Task<void> presence_stop(std::shared_ptr<App> app);
// Sends Consent on the running loop's channel; nothing when no loop runs; "presence channel is
// not active" when the loop ended meanwhile.
runtime::Task<runtime::Result<void>> consent_respond(std::shared_ptr<App> app, std::string request_id, bool allow);

}  // namespace kelvora
