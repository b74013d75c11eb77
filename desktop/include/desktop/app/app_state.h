// The back end's one shared state record and the small records it holds.
//
// Every field is independent: counters and stamps are atomics, everything else has a lock of
// its own that is held only for a copy, take or swap, never two at once and never across a
// wait.
//
// A session's lifetime, host or viewer:
//
// - Created by the command or loop that connects (host_start, the host supervisor's accepted
//   connect, the code and own-device connects, the reconnect of the viewer supervisor). It
//   installs the rc_net::Session with replace_active_session, which puts it in
//   `App.active_session` and closes the session it displaced, waiting for that one's peer
//   connection to close, before any media of the new one starts.
// - Owned by `App.active_session`; every task of the session holds a shared reference and
//   watches `Session.closed` (wait_closed / is_closed), which only ever goes from false to true:
//   close_session, or the transport reaching "failed" or "closed", sets it.
// - Host media: start_host_media advances `App.session_gen` and starts every piece under the
//   new value, its generation. The encode thread and the capture thread of each run go on
//   while `session_gen` still holds that generation; nothing joins them. The video-send task
//   ends when the session closes (or after persistent send failures, when it closes the session
//   itself) and then retires its generation (retire_generation: session_gen moves from gen to
//   gen + 1 unless something moved it already), which stops the encode and capture threads of a
//   session that ended by itself. The control-text and viewer-message tasks end on
//   `Session.closed`; the viewer-message task owns the input channel's sender, so the input
//   thread's queue ends with it and queued input of an ended session is never played.
// - Viewer media: the event loop ends on `Session.closed` (or when its events end) and drops
//   the sample channel's sender; the decode thread drains what is queued and ends. A failed
//   media start takes the session out again with withdraw_viewer_session.
// - Stopped by the page's "stop" (net_stop: forgets the reconnect target and ticket, advances
//   `session_gen`, fires the rendezvous cancel, drops a pending connect and the device socket,
//   then takes the active session out and closes it), by the host supervisor's end_session
//   (takes the session out and advances `session_gen` under one hold of the lock, so a session
//   installed meanwhile is untouched), by the next replace_active_session, or by the session
//   itself closing; each ends the threads and tasks above by the signals named there.
// - A connect to an own device while a session runs marks that session in
//   `App.displaced_session` for the connect's length: the device's host ends it when it takes
//   the new connect, which can come before the new session is installed, and that end is the
//   user's own doing, not a lost link for the viewer supervisor to redial.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <runtime/channel.h>
#include <runtime/mutex.h>
#include <runtime/notify.h>
#include <runtime/oneshot.h>

namespace rc_net {
class Session;
struct PendingDeviceConnect;
}  // namespace rc_net

namespace kelvora {

// The newest JPEG of the canvas viewer path and the times of its last publication and pull.
struct FrameSlot {
  runtime::Mutex<std::optional<std::vector<std::uint8_t>>> latest_jpeg;
  std::atomic<std::uint64_t> last_frame_ms{0};
  std::atomic<std::uint64_t> pulled_ms{0};

  // Replaces the waiting image (one never taken is discarded), then stamps the time.
  void publish(std::vector<std::uint8_t> jpeg);
  // Stamps the pull time, then takes the waiting image out, if any.
  std::optional<std::vector<std::uint8_t>> pull();
};

// The sign-in state.
struct AuthState {
  std::string email;
  std::optional<std::string> id_token;   // Google ID token, kept until the two-factor step
  std::optional<std::string> session;    // account-server session token
  std::optional<std::string> device_id;  // this device's identifier
  bool enrolled = false;
  // Advanced by every sign-out. A command that waits on the account server between reading the
  // state and writing its result writes only while the epoch it read still holds, so a reply
  // that arrives after a sign-out does not sign the device back in.
  std::uint64_t sign_in_epoch = 0;
};

// What the page sees of the sign-in state.
struct AuthStatus {
  bool signed_in = false;
  std::string email;
  bool enrolled = false;
  bool has_session = false;
  bool advertising = false;
};

// The compact JSON object with the members in the order above.
std::string auth_status_json(const AuthStatus& status);

// A command for the running presence loop.
struct PresenceStop {};
struct PresenceConsent {
  std::string request_id;
  bool allow = false;
};
using PresenceCommand = std::variant<PresenceStop, PresenceConsent>;

// What the viewer last connected to, for reconnection.
struct ReconnectByCode {
  std::string code;
};
struct ReconnectOwnDevice {
  std::string device_id;
  std::string totp;
};
using ReconnectTarget = std::variant<ReconnectByCode, ReconnectOwnDevice>;

// The one owner of a device connect waiting for the page's answer: whoever takes it out of
// `App.pending_connect` holds it alone, and dropping it closes its signalling socket.
struct PendingConnectDrop {
  void operator()(rc_net::PendingDeviceConnect* pending) const;
};
using PendingConnectSlot = std::unique_ptr<rc_net::PendingDeviceConnect, PendingConnectDrop>;

using SessionGen = std::shared_ptr<std::atomic<std::uint64_t>>;
using CaptureRes = std::shared_ptr<std::atomic<std::uint32_t>>;

struct App {
  SessionGen session_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureRes capture_res = std::make_shared<std::atomic<std::uint32_t>>(0);
  runtime::Mutex<std::shared_ptr<rc_net::Session>> active_session;
  runtime::Mutex<std::weak_ptr<rc_net::Session>> displaced_session;
  runtime::Mutex<std::optional<runtime::OneshotSender<std::monostate>>> rendezvous_cancel;
  runtime::Mutex<AuthState> auth;
  // The cancel of the Google sign-in that waits for its browser: a newer sign-in drops it, which
  // ends the older one.
  runtime::Mutex<std::optional<runtime::CancelSender>> sign_in_cancel;
  runtime::Mutex<std::optional<runtime::Sender<PresenceCommand>>> presence_tx;
  std::shared_ptr<FrameSlot> frame_slot = std::make_shared<FrameSlot>();
  runtime::Mutex<PendingConnectSlot> pending_connect;
  runtime::Mutex<std::optional<runtime::OneshotSender<std::monostate>>> device_ws_stop;
  runtime::Mutex<std::optional<std::string>> last_ticket;
  runtime::Mutex<std::optional<ReconnectTarget>> reconnect_target;
  // Woken by the stop after it has emptied `reconnect_target`: a redial that is under way ends
  // at once instead of running its flow to the end.
  runtime::Notify reconnect_stopped;
  // The program's window as the desktop portal names windows ("x11:<hex id>", "wayland:<handle>"),
  // set by the shell once the window is shown: the portal's dialog belongs to it. Empty: none.
  runtime::Mutex<std::string> dialog_parent;
};

// The window the portal's dialog of a hosting start of `app` belongs to (App::dialog_parent).
inline std::string dialog_parent(App& app) { return *app.dialog_parent.lock(); }

// A shared reference to the active session, if any; it stays usable after the slot changes.
std::shared_ptr<rc_net::Session> current_session(App& app);

// The sign-in state as the page sees it (two locks, taken one after the other).
AuthStatus auth_snapshot(App& app);

}  // namespace kelvora
