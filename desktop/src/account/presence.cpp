// The presence loop, one presence connection, go_available and the page's presence commands.
#include "desktop/account/presence.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <rc-net/peer_connection_factory.h>
#include <rc-net/session_setup.h>
#include <rc-net/signal/msg.h>
#include <rc-net/signal/socket.h>
#include <rc-net/signal_url.h>
#include <runtime/oneshot.h>
#include <runtime/select.h>
#include <runtime/spawn.h>
#include <runtime/time.h>

#include "desktop/app/log.h"
#include "desktop/app/prefs.h"
#include "desktop/host/capture/screen_consent.h"
#include "desktop/host/session/host_commands.h"

namespace kelvora {
namespace {

using runtime::Clock;

// What the socket's reader hands on: a text message, or none once the socket has ended.
using SocketItem = std::optional<std::string>;

// Reads text messages into `out` until the socket ends (the server's close, the stream's end or a
// read error, after which the stream reports its end anyway), then says so once.
runtime::Task<void> pump_socket(rc_net::SignalStream& stream, runtime::Sender<SocketItem>& out) {
  for (;;) {
    auto text = co_await rc_net::next_text(stream);
    if (!text) {
      (void)co_await out.send(std::nullopt);
      co_return;
    }
    if (co_await out.send(std::move(*text))) co_return;  // the connection is being given up
  }
}

// One read is kept waiting all the time: abandoning a read would end the connection, so the
// reader runs beside the connection's wait and stops only when the connection lets it go.
runtime::Task<void> read_socket(rc_net::SignalStream stream, runtime::Sender<SocketItem> out,
                                runtime::CancelReceiver quit) {
  (void)co_await runtime::select(pump_socket(stream, out), quit.recv());
}

std::vector<rtc::IceServer> to_rtc(const std::vector<rc_net::IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(rc_net::to_rtc_ice_server(s));
  return out;
}

// The user's answer to an accepted connect's question whether to share the screen.
struct ConsentAnswer {
  std::uint64_t ask = 0;  // which asking it answers
  runtime::Result<ScreenConsent> given;
};

// Asks beside the loop, which goes on meanwhile (its keep-alives, the server's messages, a stop):
// the answer goes to `answers` unless the asking is given up first (`give_up` fired or dropped),
// which ends the consent's frame and so closes the portal's dialog (the portal's Request.Close).
// An answer the ended loop no longer takes is dropped, which closes its portal session.
runtime::Task<void> ask_beside(std::uint64_t ask, ScreenConsentOptions options, runtime::Sender<ConsentAnswer> answers,
                               runtime::CancelReceiver give_up) {
  auto raced = co_await runtime::select(ask_hosting_consent(std::move(options)), give_up.recv());
  if (raced.index() == 1) co_return;
  ConsentAnswer answer{ask, std::get<0>(std::move(raced))};
  (void)co_await answers.send(std::move(answer));
}

// The connect whose consent is being asked beside the loop.
struct Asking {
  std::string request_id;
  std::uint64_t ask = 0;
  runtime::CancelSender give_up;  // dropped with this: the dialog closes
};

// The state of one connection; nothing of it survives a reconnect.
struct Connection {
  rc_net::SignalSink& sink;
  runtime::Sender<PresenceEvent>& events;
  std::vector<rtc::IceServer> ice_servers;
  std::optional<rc_net::SessionSetup> pending_offer;
  std::shared_ptr<rc_net::Session> live;
  std::optional<Asking> asking;
  std::uint64_t asks = 0;
  // The user's, given when the host accepted the connect, until the connect's session starts;
  // closed once it cannot (the viewer gone, or not set up by `consent_until`).
  ScreenConsent consent;
  std::optional<Clock::time_point> consent_until;
};

// The viewer of the connect being set up is gone: what was asked or given for it goes.
runtime::Task<void> forget_connecting_viewer(Connection& c, const LogFn& log) {
  if (c.asking) {
    log("[presence] the connecting viewer gave up: the screen-sharing dialog is closed");
    c.asking.reset();
  }
  if (c.consent_until) {
    log("[presence] the connecting viewer gave up: its screen sharing is closed");
    c.consent = ScreenConsent{};
    c.consent_until.reset();
  }
  if (c.pending_offer) {
    rc_net::SessionSetup offered = std::move(*c.pending_offer);
    c.pending_offer.reset();
    (void)co_await offered.session->close_session();
  }
}

// Hands an event to the host supervisor; when the supervisor is gone the event is dropped. Callers
// build the event in a named variable first: GCC 12 mishandles a braced temporary in a co_await.
runtime::Task<void> report(Connection& c, PresenceEvent event) { (void)co_await c.events.send(std::move(event)); }

// Acts on one message of the server; an error gives the connection up.
runtime::Task<runtime::Result<void>> on_message(Connection& c, rc_net::Msg message, const LogFn& log) {
  namespace msg = rc_net::msg;
  if (auto* config = std::get_if<msg::Config>(&message)) {
    c.ice_servers = to_rtc(config->ice_servers);
  } else if (std::holds_alternative<msg::PeerJoined>(message)) {
    std::vector<rtc::IceServer> servers = c.ice_servers;
    runtime::Result<rc_net::SessionSetup> setup = co_await rc_net::host_offer(std::move(servers));
    if (!setup) co_return std::move(setup).take_error();
    const rc_net::Msg offer = msg::Offer{setup->sdp};
    runtime::Result<void> sent = co_await rc_net::send_msg_on_sink(c.sink, offer);
    if (!sent) {
      (void)co_await setup->session->close_session();
      co_return sent;
    }
    if (c.pending_offer) (void)co_await c.pending_offer->session->close_session();  // an earlier offer is discarded
    c.pending_offer = std::move(*setup);
  } else if (auto* answer = std::get_if<msg::Answer>(&message)) {
    if (!c.pending_offer) co_return runtime::Result<void>();
    rc_net::SessionSetup offered = std::move(*c.pending_offer);
    c.pending_offer.reset();
    runtime::Result<void> applied = co_await offered.session->apply_answer(std::move(answer->sdp));
    if (!applied) {
      (void)co_await offered.session->close_session();
      co_return applied;
    }
    c.live = offered.session;
    c.consent_until.reset();
    PresenceEvent started =
        presence_event::SessionStarted{std::move(offered.session), std::move(offered.events), std::move(c.consent)};
    co_await report(c, std::move(started));
  } else if (auto* error = std::get_if<msg::Error>(&message)) {
    if (error->reason == "peer-gone" && c.live) {
      PresenceEvent gone = presence_event::PeerGone{std::exchange(c.live, nullptr)};
      co_await report(c, std::move(gone));
    } else if (error->reason == "peer-gone") {
      co_await forget_connecting_viewer(c, log);
    }
  } else if (auto* registered = std::get_if<msg::Registered>(&message)) {
    PresenceEvent event = presence_event::Registered{std::move(registered->device_id)};
    co_await report(c, std::move(event));
  } else if (auto* incoming = std::get_if<msg::IncomingConnect>(&message)) {
    PresenceEvent event = presence_event::IncomingConnect{std::move(incoming->request_id), std::move(incoming->from)};
    co_await report(c, std::move(event));
  }
  co_return runtime::Result<void>();
}

}  // namespace

runtime::Task<runtime::Result<PresenceEnd>> presence_session(const std::string& url, const std::string& session,
                                                             const std::string& device,
                                                             runtime::Receiver<PresenceCommand>& commands,
                                                             runtime::Sender<PresenceEvent> events,
                                                             const PresenceOptions& options) {
  auto opened = co_await rc_net::open_signal_socket(url);
  if (!opened) co_return std::move(opened).take_error();
  auto [stream, sink] = rc_net::split_signal_socket(std::move(*opened));

  {
    // The message holds the session token; it lives only for the send.
    const rc_net::Msg hello = rc_net::msg::Register{session, device};
    runtime::Result<void> sent = co_await rc_net::send_msg_on_sink(sink, hello);
    if (!sent) co_return std::move(sent).take_error();
  }

  auto [items_tx, items_rx] = runtime::channel<SocketItem>(4);
  auto [quit_tx, quit_rx] = runtime::cancel_pair();  // dropped on every return: the reader stops
  runtime::spawn(co_await boost::asio::this_coro::executor,
                 read_socket(std::move(stream), std::move(items_tx), std::move(quit_rx)));

  Connection c{sink, events, {}, std::nullopt, nullptr, std::nullopt, 0, {}, std::nullopt};
  auto [answers_tx, answers_rx] = runtime::channel<ConsentAnswer>(1);
  auto ticker = runtime::interval_at(Clock::now() + options.timings.keepalive, options.timings.keepalive,
                                     runtime::MissedTicks::delay);
  for (;;) {
    auto ready = co_await runtime::select(ticker.tick(), items_rx.recv(), commands.recv(), answers_rx.recv());
    if (c.consent_until && Clock::now() >= *c.consent_until) {
      options.log("[presence] the connect was not set up within the viewer's wait: its screen sharing is closed");
      c.consent = ScreenConsent{};
      c.consent_until.reset();
    }
    if (ready.index() == 0) {
      runtime::Result<void> pinged = co_await rc_net::send_ping(sink);
      if (!pinged) {
        fmt::print(stderr, "[rc-net] presence ws keepalive failed: {}\n", pinged.error());
        co_return PresenceEnd::socket_ended;
      }
    } else if (ready.index() == 1) {
      std::optional<SocketItem> item = std::get<1>(std::move(ready));
      if (!item || !*item) co_return PresenceEnd::socket_ended;
      runtime::Result<rc_net::Msg> message = rc_net::deserialize_msg(**item);
      if (!message) continue;  // not a message of the set: ignored
      runtime::Result<void> handled = co_await on_message(c, std::move(*message), options.log);
      if (!handled) co_return std::move(handled).take_error();
    } else if (ready.index() == 2) {
      std::optional<PresenceCommand> command = std::get<2>(std::move(ready));
      if (!command || std::holds_alternative<PresenceStop>(*command)) {
        (void)co_await rc_net::close_signal_sink(sink);
        co_return PresenceEnd::stopped;  // an open dialog closes with `c`
      }
      auto& consent = std::get<PresenceConsent>(*command);
      if (consent.allow && c.asking) {
        // A newer connect while the user is still being asked: the open dialog answers for it,
        // and the older one, whose viewer has most likely given up, is declined.
        const rc_net::Msg declined = rc_net::msg::Consent{std::exchange(c.asking->request_id, consent.request_id), false};
        runtime::Result<void> sent = co_await rc_net::send_msg_on_sink(sink, declined);
        if (!sent) co_return std::move(sent).take_error();
      } else if (consent.allow) {
        // Accepting the connect is where this host starts sharing: the user is asked now (the
        // portal's dialog in a Wayland session), beside the loop, and a refusal refuses the
        // connect. The viewer waits only so long: the dialog is given no longer.
        ScreenConsentOptions consent_options;
        consent_options.answer_limit = options.timings.viewer_wait;
        consent_options.log = options.log;
        if (options.dialog_parent) consent_options.parent_window = options.dialog_parent();
        auto [give_up_tx, give_up_rx] = runtime::cancel_pair();
        const std::uint64_t ask = ++c.asks;
        c.asking = Asking{std::move(consent.request_id), ask, std::move(give_up_tx)};
        runtime::spawn(co_await boost::asio::this_coro::executor,
                       ask_beside(ask, std::move(consent_options), answers_tx, std::move(give_up_rx)));
      } else {
        const rc_net::Msg answer = rc_net::msg::Consent{std::move(consent.request_id), false};
        runtime::Result<void> sent = co_await rc_net::send_msg_on_sink(sink, answer);
        if (!sent) co_return std::move(sent).take_error();
      }
    } else {
      std::optional<ConsentAnswer> answer = std::get<3>(std::move(ready));
      // An answer of an asking given up meanwhile is dropped here, which closes what it gave.
      if (!answer || !c.asking || c.asking->ask != answer->ask) continue;
      std::string request_id = std::move(c.asking->request_id);
      c.asking.reset();
      const bool allow = answer->given.ok();
      if (allow) {
        c.consent = std::move(*answer->given);
        c.consent_until = Clock::now() + options.timings.viewer_wait;
      } else {
        options.log(fmt::format("[presence] connect refused: {}", answer->given.error()));
      }
      const rc_net::Msg reply = rc_net::msg::Consent{std::move(request_id), allow};
      runtime::Result<void> sent = co_await rc_net::send_msg_on_sink(sink, reply);
      if (!sent) co_return std::move(sent).take_error();
    }
  }
}

runtime::Task<void> presence_loop(std::shared_ptr<App> app, std::string url, std::string device,
                                  runtime::Receiver<PresenceCommand> commands,
                                  runtime::Sender<PresenceEvent> events, PresenceOptions options) {
  if (!options.dialog_parent) options.dialog_parent = [app] { return dialog_parent(*app); };
  const PresenceTimings& t = options.timings;
  std::uint32_t backoff = t.first_backoff;
  for (;;) {
    std::optional<std::string> session = app->auth.lock()->session;
    if (!session) break;
    const Clock::time_point began = Clock::now();
    runtime::Result<PresenceEnd> ended = co_await presence_session(url, *session, device, commands, events, options);
    session.reset();
    if (ended && *ended == PresenceEnd::stopped) break;
    if (ended) options.log("[presence] socket ended");
    else options.log(fmt::format("[presence] channel error: {}", outside_text(ended.error())));
    if (Clock::now() - began > t.backoff_unit * t.backoff_reset_after) backoff = t.first_backoff;
    options.log(fmt::format("[presence] reconnecting in {}s", backoff));
    auto waited = co_await runtime::select(runtime::sleep(t.backoff_unit * backoff), commands.recv());
    if (waited.index() == 1) {
      std::optional<PresenceCommand> command = std::get<1>(std::move(waited));
      if (!command || std::holds_alternative<PresenceStop>(*command)) break;
      // A consent while no connection is open has nowhere to go: dropped, and the wait ends.
    }
    backoff = std::min(backoff * 2, t.max_backoff);
  }
  {
    auto slot = app->presence_tx.lock();
    if (slot->has_value() && (*slot)->pairs_with(commands)) slot->reset();
  }
  // `commands` and `events` go with this frame: the host supervisor finds its channel ended.
}

runtime::Task<runtime::Result<void>> go_available(std::shared_ptr<App> app, PresenceOptions options) {
  if (runtime::Result<platform::DesktopChoice> desktop = co_await decide_hosting(); !desktop)
    co_return std::move(desktop).take_error();
  if (!app->auth.lock()->session) co_return runtime::error("sign in and complete 2FA first");
  if (app->presence_tx.lock()->has_value()) co_return runtime::Result<void>();

  auto [command_tx, command_rx] = runtime::channel<PresenceCommand>(kPresenceCommandCapacity);
  auto [event_tx, event_rx] = runtime::channel<PresenceEvent>(kPresenceEventCapacity);
  {
    std::optional<runtime::Sender<PresenceCommand>> displaced;
    {
      auto slot = app->presence_tx.lock();
      displaced = std::exchange(*slot, std::move(command_tx));
    }
    // A start that overlapped this one stored its sender first; its loop sees its channel end.
  }
  if (!options.supervisor.executor) options.supervisor.executor = co_await boost::asio::this_coro::executor;
  const runtime::Executor executor = options.supervisor.executor;
  runtime::spawn(executor, host_supervisor(app, std::move(event_rx), options.supervisor));
  std::string url = rc_net::resolve_signal_url();
  std::string device = device_name();
  runtime::spawn(executor, presence_loop(app, std::move(url), std::move(device), std::move(command_rx),
                                         std::move(event_tx), std::move(options)));
  co_return runtime::Result<void>();
}

runtime::Task<runtime::Result<void>> presence_start(std::shared_ptr<App> app, PresenceOptions options) {
  co_return co_await go_available(std::move(app), std::move(options));
}

runtime::Task<void> presence_stop(std::shared_ptr<App> app) {
  std::optional<runtime::Sender<PresenceCommand>> sender = std::exchange(*app->presence_tx.lock(), std::nullopt);
  if (sender) {
    PresenceCommand stop = PresenceStop{};
    (void)co_await sender->send(std::move(stop));
  }
}

runtime::Task<runtime::Result<void>> consent_respond(std::shared_ptr<App> app, std::string request_id, bool allow) {
  std::optional<runtime::Sender<PresenceCommand>> sender = *app->presence_tx.lock();
  if (!sender) co_return runtime::Result<void>();
  PresenceCommand consent = PresenceConsent{std::move(request_id), allow};
  if (co_await sender->send(std::move(consent))) co_return runtime::error("presence channel is not active");
  co_return runtime::Result<void>();
}

}  // namespace kelvora
