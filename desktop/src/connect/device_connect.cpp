/*
 * Connects this device to another one of the signed-in user, either in two steps (begin returns
 * the offer, answer sends the page's SDP) or in one call that also installs the supervised
 * session. The two steps meet in the app's pending_connect slot, so an answer needs a successful
 * begin before it. Successful connects leave their ticket in last_ticket for the next dial and
 * their target in reconnect_target for a later redial. Values are copied or moved out of the
 * locked fields before a coroutine suspends, so no lock is held while the network is awaited.
 */
#include "desktop/connect/device_connect.h"

#include <optional>
#include <string>
#include <utility>

#include <rc-net/signal_url.h>
#include <runtime/text.h>

#include "desktop/app/prefs.h"
#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {
namespace {

std::string trimmed(const std::string& text) { return std::string(runtime::trim_unicode(text)); }

// Stores the keep-alive stop of a newly answered device socket; the previous one is released
// unsent, so its keep-alive closes the earlier socket.
void keep_device_socket(App& app, runtime::CancelSender stop) {
  // Declared outside the block so that the old sender is destroyed after the lock is released.
  std::optional<runtime::CancelSender> previous;
  {
    auto slot = app.device_ws_stop.lock();
    previous = std::exchange(*slot, std::move(stop));
  }
}

// What every device dial sends besides its target: the signalling address, this device's name
// and the ticket of the last connect.
struct DeviceDial {
  std::string url;
  std::string device;
  std::optional<std::string> ticket;
};

DeviceDial device_dial(App& app) { return {rc_net::resolve_signal_url(), device_name(), *app.last_ticket.lock()}; }

// Marks the running session as the one this connect displaces, for as long as the connect runs;
// the mark is taken away at the end unless a later connect has put its own there.
class DisplacedMark {
 public:
  // Reads the session before marking it, so the mark must be constructed before the new session is
  // installed.
  explicit DisplacedMark(App& app) : app_(app), session_(current_session(app)) {
    *app_.displaced_session.lock() = session_;
  }
  DisplacedMark(const DisplacedMark&) = delete;
  DisplacedMark& operator=(const DisplacedMark&) = delete;
  ~DisplacedMark() {
    auto slot = app_.displaced_session.lock();
    // Comparing with the own session leaves a later connect's mark in place.
    if (slot->lock() == session_) slot->reset();
  }

 private:
  App& app_;
  // This strong reference keeps the marked session alive until the destructor has compared it.
  std::shared_ptr<rc_net::Session> session_;
};

}  // namespace

// First step of the two-step connect. It ends with the accepted connection parked in
// pending_connect and changes neither the active session nor the reconnect target.
runtime::Task<runtime::Result<rc_net::DeviceOffer>> begin_device_connect(std::shared_ptr<App> app, std::string target,
                                                                         std::string totp,
                                                                         rc_net::DeviceConnectTimings timings) {
  std::optional<std::string> session = app->auth.lock()->session;
  if (!session) co_return runtime::error("sign in and complete 2FA first");
  // Installed before the dial starts, so a stop can reach the request from its beginning. The
  // sign-in check comes first, so a call without a session doesn't displace a rendezvous under
  // way.
  RendezvousCancel cancel = install_rendezvous_cancel(*app);
  DeviceDial dial = device_dial(*app);

  auto flow = rc_net::request_device_connect(std::move(dial.url), std::move(*session), std::move(dial.device),
                                             std::move(target), std::move(totp), std::move(dial.ticket),
                                             timings.accept_wait);
  runtime::Result<rc_net::PendingDeviceConnect> accepted =
      co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (!accepted) co_return std::move(accepted).take_error();

  *app->last_ticket.lock() = accepted->ticket;
  // The offer is copied out first, because the next line moves the whole pending connect away.
  rc_net::DeviceOffer offer{accepted->ice_servers, accepted->offer};
  PendingConnectSlot fresh(new rc_net::PendingDeviceConnect(std::move(*accepted)));
  PendingConnectSlot previous;
  {
    auto slot = app->pending_connect.lock();
    previous = std::exchange(*slot, std::move(fresh));
  }
  co_return offer;  // `previous` goes here: its socket closes
}

// Remembers the target only once an offer has arrived, so a failed attempt leaves the earlier
// reconnect target as it was. The trimmed strings are passed on as copies because they are stored
// afterwards.
runtime::Task<runtime::Result<rc_net::DeviceOffer>> connect_my_device_begin(std::shared_ptr<App> app,
                                                                            std::string target, std::string totp,
                                                                            rc_net::DeviceConnectTimings timings) {
  std::string device = trimmed(target);
  std::string code = trimmed(totp);
  runtime::Result<rc_net::DeviceOffer> offer = co_await begin_device_connect(app, device, code, timings);
  if (!offer) co_return offer;
  *app->reconnect_target.lock() = ReconnectOwnDevice{std::move(device), std::move(code)};
  co_return offer;
}

runtime::Task<runtime::Result<void>> connect_my_device_answer(std::shared_ptr<App> app, std::string sdp,
                                                              rc_net::DeviceConnectTimings timings) {
  // Taking the pending connect out of the slot makes it single-use: a second answer gets the error
  // below, and after a failed one a new begin is needed.
  PendingConnectSlot pending = std::exchange(*app->pending_connect.lock(), nullptr);
  if (!pending) co_return runtime::error("no device connect in progress");
  rc_net::PendingDeviceConnect connect = std::move(*pending);
  pending.reset();
  runtime::Result<rc_net::KeepaliveStop> kept =
      co_await rc_net::finish_device_connect(std::move(connect), std::move(sdp), timings.keepalive_period);
  if (!kept) co_return std::move(kept).take_error();
  keep_device_socket(*app, std::move(*kept));
  co_return runtime::Result<void>();
}

// Repeats the first step with the stored device id and code. The page must then answer the new
// offer through connect_my_device_answer, as after a first connect.
runtime::Task<runtime::Result<rc_net::DeviceOffer>> redial_my_device(std::shared_ptr<App> app,
                                                                     rc_net::DeviceConnectTimings timings) {
  std::optional<ReconnectTarget> target = *app->reconnect_target.lock();
  // Points into the local copy of the target, which lives in the coroutine frame, so a stop that
  // clears the app's field meanwhile doesn't invalidate it.
  auto* own = target ? std::get_if<ReconnectOwnDevice>(&*target) : nullptr;
  // An empty target and a target of another kind end in the same error, before the pending connect
  // or the old socket is touched.
  if (!own) co_return runtime::error(kNoReconnectTarget);
  { PendingConnectSlot dropped = std::exchange(*app->pending_connect.lock(), nullptr); }
  { std::optional<runtime::CancelSender> dropped = std::exchange(*app->device_ws_stop.lock(), std::nullopt); }
  co_return co_await begin_device_connect(app, own->device_id, own->totp, timings);
}

// One-call connect. The app's ticket, socket and reconnect target are replaced only after the dial
// has succeeded, so a failed or cancelled attempt leaves them alone.
runtime::Task<runtime::Result<void>> connect_my_device(std::shared_ptr<App> app, ViewerSupervisorEnv supervision,
                                                       std::string target, std::string totp,
                                                       rc_net::DeviceConnectTimings timings) {
  std::optional<std::string> session = app->auth.lock()->session;
  if (!session) co_return runtime::error("sign in and complete 2FA first");
  // Lives until the coroutine ends, so the mark also covers the installation of the new session
  // below.
  DisplacedMark displacing(*app);
  RendezvousCancel cancel = install_rendezvous_cancel(*app);
  DeviceDial dial = device_dial(*app);
  std::string target_id = trimmed(target);
  std::string code = trimmed(totp);

  // The id and code are passed as copies since the reconnect target takes them after success,
  // while the dial's own fields can be moved.
  auto flow = rc_net::connect_device(std::move(dial.url), std::move(*session), std::move(dial.device), target_id, code,
                                     std::move(dial.ticket), timings);
  runtime::Result<rc_net::DeviceConnection> connected =
      co_await race_with_cancel(app, std::move(cancel), std::move(flow));
  if (!connected) co_return std::move(connected).take_error();

  *app->last_ticket.lock() = connected->ticket;
  keep_device_socket(*app, std::move(connected->keepalive_stop));
  *app->reconnect_target.lock() = ReconnectOwnDevice{std::move(target_id), std::move(code)};
  co_return co_await install_supervised_session(app, std::move(supervision), connected->session,
                                                std::move(connected->events));
}

// Dials for a reconnection without writing to the app: the ticket and the keep-alive stop travel
// back inside the result, so the caller decides whether to adopt them. It installs no rendezvous
// cancel either, so a rendezvous already registered keeps its sender.
runtime::Task<runtime::Result<RestoredSession>> redial_own_device(std::shared_ptr<App> app, ReconnectOwnDevice target,
                                                                  rc_net::DeviceConnectTimings timings) {
  std::optional<std::string> session = app->auth.lock()->session;
  if (!session) co_return runtime::error("not signed in");
  DeviceDial dial = device_dial(*app);
  runtime::Result<rc_net::DeviceConnection> connected =
      co_await rc_net::connect_device(std::move(dial.url), std::move(*session), std::move(dial.device),
                                      std::move(target.device_id), std::move(target.totp), std::move(dial.ticket), timings);
  if (!connected) co_return std::move(connected).take_error();
  RestoredSession restored{std::move(connected->session), std::move(connected->events), std::nullopt};
  // The session and events were moved out just above; the ticket and stop are separate members and
  // still intact here.
  restored.device.emplace(RestoredSession::Device{std::move(connected->ticket), std::move(connected->keepalive_stop)});
  co_return restored;
}

}  // namespace kelvora
