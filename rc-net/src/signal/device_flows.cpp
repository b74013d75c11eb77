// The viewer's device-connect flows: request, finish, and the whole flow on our own peer
// connection.
#include "rc-net/signal/device_flows.h"

#include <utility>

#include <runtime/select.h>
#include <runtime/spawn.h>

#include "rc-net/peer_connection_factory.h"
#include "rc-net/session_setup.h"
#include "signal/spawn_executor.h"

namespace rc_net {

// Opens the socket, sends the connect message and waits for the host's answer. The socket travels
// on inside the returned PendingDeviceConnect, so the finish step sends its reply on the same
// connection. On an early return the local socket is destroyed. `accept_wait` limits only the wait
// for acceptance, not the opening or the send.
runtime::Task<runtime::Result<PendingDeviceConnect>> request_device_connect(
    std::string url, std::string session, std::string device, std::string target, std::string totp,
    std::optional<std::string> ticket, std::chrono::milliseconds accept_wait) {
  auto opened = co_await open_signal_socket(std::move(url));
  if (!opened) co_return std::move(opened).take_error();
  SignalSocket socket = std::move(*opened);

  {
    // The message holds the secrets; it lives only for the send.
    const Msg connect = msg::Connect{std::move(session), std::move(device), std::move(target), std::move(totp),
                                     std::move(ticket)};
    auto sent = co_await send_msg(socket, connect);
    if (!sent) co_return std::move(sent).take_error();
  }

  // One limit covers the whole wait, however many messages arrive meanwhile. The result has two
  // layers: the outer one is empty when the time ran out, the inner one carries a refusal, a
  // signalling error or a read error.
  auto accepted = co_await runtime::timeout(accept_wait, wait_host_accept(socket));
  if (!accepted) co_return runtime::error("timed out waiting for the host to accept");
  if (!*accepted) co_return std::move(*accepted).take_error();
  HostAccept& a = **accepted;
  co_return PendingDeviceConnect{std::move(socket), std::move(a.ice_servers), std::move(a.offer),
                                 std::move(a.ticket)};
}

// Takes `pending` by value because the socket ends up owned by the keep-alive task. The caller
// gets the sending end of the stop pair, and firing it makes that task close the socket.
runtime::Task<runtime::Result<KeepaliveStop>> finish_device_connect(PendingDeviceConnect pending, std::string answer,
                                                                    std::chrono::milliseconds keepalive_period) {
  const Msg reply = msg::Answer{std::move(answer)};
  auto sent = co_await send_msg(pending.ws, reply);
  if (!sent) co_return std::move(sent).take_error();  // `pending` goes here, and its socket with it

  auto [stop_tx, stop_rx] = runtime::cancel_pair();
  // The answer has to go out before this point, since the socket is moved into the task. The task
  // runs on after this coroutine returns, so it owns what it uses and holds no reference to a
  // local.
  runtime::spawn(co_await detail::spawn_executor(),
                 device_keepalive(std::move(pending.ws), std::move(stop_rx), keepalive_period));
  co_return std::move(stop_tx);
}

namespace {

// Answers the host's offer with our own peer connection and finishes the connect.
runtime::Task<runtime::Result<DeviceConnection>> answer_pending(PendingDeviceConnect pending,
                                                                std::chrono::milliseconds keepalive_period) {
  // Copied now, because `pending` is moved away before the result is built.
  std::optional<std::string> kept_ticket = pending.ticket;
  std::vector<rtc::IceServer> ice_servers;
  ice_servers.reserve(pending.ice_servers.size());
  for (const auto& s : pending.ice_servers) ice_servers.push_back(to_rtc_ice_server(s));
  auto made = co_await viewer_answer(std::move(ice_servers), pending.offer);
  if (!made) co_return std::move(made).take_error();  // the pending socket goes without a close message

  // The answer exists only once the peer connection has been made. Only the SDP is moved out of
  // `made`; the session stays there for the cleanup below or for the result.
  auto stop = co_await finish_device_connect(std::move(pending), std::move(made->sdp), keepalive_period);
  if (!stop) {
    // A set-up that fails closes the peer connection it built.
    (void)co_await made->session->close_session();
    co_return std::move(stop).take_error();
  }
  co_return DeviceConnection{std::move(made->session), std::move(made->events), std::move(*stop),
                             std::move(kept_ticket)};
}

}  // namespace

// Chains the two halves: `accept_wait` governs the request and `keepalive_period` the finish. No
// peer connection is built until the host has accepted, so a refusal leaves none to close.
runtime::Task<runtime::Result<DeviceConnection>> connect_device(std::string url, std::string session,
                                                                std::string device, std::string target,
                                                                std::string totp, std::optional<std::string> ticket,
                                                                DeviceConnectTimings timings) {
  auto requested = co_await request_device_connect(std::move(url), std::move(session), std::move(device),
                                                   std::move(target), std::move(totp), std::move(ticket),
                                                   timings.accept_wait);
  if (!requested) co_return std::move(requested).take_error();
  co_return co_await answer_pending(std::move(*requested), timings.keepalive_period);
}

}  // namespace rc_net
