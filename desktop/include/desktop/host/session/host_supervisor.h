// The host's side of being available for control: the presence loop reports what happens on
// the presence socket as events, and the supervisor records the device identifier, accepts
// every incoming connect (its consent never holds the supervisor up: a consent that finds the
// presence loop's queue full waits for room in a task of its own), starts the host media of
// each session set up there with the screen consent it came with, and ends a
// session whose viewer the server reports gone, after checking the report against the
// transport unless told not to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <rc-net/peer_event.h>
#include <rc-net/session.h>

#include <desktop/app/app_state.h>
#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/session/host_media.h>
#include <runtime/channel.h>
#include <runtime/task.h>

namespace kelvora {

// What the presence loop reports, one event at a time, on a queue of eight.
namespace presence_event {
struct Registered {  // the server assigned this device's identifier
  std::string device_id;
};
struct IncomingConnect {  // a viewer asks to connect
  std::string request_id;
  std::string from;  // the connecting device's name
};
struct SessionStarted {  // the offer and answer of a connect are through
  std::shared_ptr<rc_net::Session> session;
  rc_net::PeerEventReceiver events;
  ScreenConsent consent;  // the user's, given when the host accepted the connect: for its media
};
struct PeerGone {  // the server reports the viewer of this session gone
  std::shared_ptr<rc_net::Session> session;
};
}  // namespace presence_event

using PresenceEvent = std::variant<presence_event::Registered, presence_event::IncomingConnect,
                                   presence_event::SessionStarted, presence_event::PeerGone>;

inline constexpr std::size_t kPresenceEventCapacity = 8;

// Sends an event with its JSON payload to the page; the program's is the shell's.
using PageEmit = std::function<void(std::string_view event, std::string payload_json)>;

// What the host's page is told of a session this machine hosts, beside "being-controlled" and
// "control-ended" (both with a null payload):
// - the session cannot play the viewer's input (the desktop allowed the picture only);
inline constexpr std::string_view kControlNotAllowedEvent = "control-not-allowed";
// - the desktop ended the screen sharing, and with it the session.
inline constexpr std::string_view kSharingStoppedEvent = "sharing-stopped";

struct SupervisorOptions {
  PageEmit emit;
  LogFn log = &log_and_print;
  runtime::Executor executor;                       // where the watchers and the host media run
  std::chrono::seconds verify_wait{20};             // how long a gone report is checked
  std::function<HostMediaOptions()> media_options;  // empty: the defaults
};

// Handles the events until their queue ends.
runtime::Task<void> host_supervisor(std::shared_ptr<App> app, runtime::Receiver<PresenceEvent> events,
                                    SupervisorOptions options);

// Ends `session` if it is still the active one: takes it out of the slot and advances the
// session generation (which stops its encode and capture threads) under the slot's lock, then
// closes it; the page is told "control-ended" either way.
runtime::Task<void> end_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                const SupervisorOptions& options);

// Ends a session this machine hosts as the user's stop does, if it is still the active one:
// takes it out of the slot and advances the session generation under one hold of the lock, then
// closes it. True when it was taken.
runtime::Task<bool> stop_hosted_session(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session);

// For a session this machine hosts in a Wayland session, until it closes: once the desktop ends
// the sharing of `portal` (its own Stop, the portal closing the session, the stream ending),
// logs "[capture] the desktop ended the screen sharing: {reason}", ends the session with
// stop_hosted_session and, when that took it, tells the page "sharing-stopped".
runtime::Task<void> end_when_desktop_stops(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                           std::shared_ptr<platform::PortalSession> portal, PageEmit emit,
                                           LogFn log = &log_and_print);

// The page's word whether the hosted `session` plays input, for HostMediaOptions::on_control_known:
// "control-not-allowed" when it does not; when it does, `when_allowed` (the own-device flow
// shows its banner then). Nothing once `session` is no longer `app`'s active one: the input
// thread may learn it only after the session ended or another took its place.
std::function<void(bool control)> tell_page_control(const std::shared_ptr<App>& app,
                                                    const std::shared_ptr<rc_net::Session>& session, PageEmit emit,
                                                    std::function<void()> when_allowed = {});

// Starts the media of the hosted `session`, already the active one, with the screen `media`
// carries: the page hears whether its input is played (tell_page_control, with `when_allowed`),
// and the desktop ending the sharing ends the session (end_when_desktop_stops). Never waits.
void start_hosted_media(const std::shared_ptr<App>& app, const runtime::Executor& executor,
                        const std::shared_ptr<rc_net::Session>& session, rc_net::PeerEventReceiver events,
                        HostMediaOptions media, PageEmit emit, std::function<void()> when_allowed = {});

// Checks a gone report against the transport: waits for the session to close or `verify_wait`
// to pass; a session whose media still flow then goes on until it closes by itself. A session
// that is still the active one is then ended.
runtime::Task<void> peer_gone_watcher(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                      SupervisorOptions options);

// For a session that this machine hosts by code or by hand: waits until it closes, and when it
// closed by itself (its viewer disconnected, closed its window or lost the link) while it was
// still the active session, tells the page "control-ended" with a null payload. A session that
// the user's stop took out, or that a newer connect displaced, ends without a word. The closed
// session stays in the slot until a stop or the next connect replaces it.
runtime::Task<void> tell_page_when_viewer_leaves(std::shared_ptr<App> app, std::shared_ptr<rc_net::Session> session,
                                                 PageEmit emit);

}  // namespace kelvora
