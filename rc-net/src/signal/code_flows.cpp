// The host and viewer flows of a code rendezvous.
#include <string>
#include <utility>

#include <runtime/select.h>

#include "rc-net/session_setup.h"
#include "rc-net/signal/code_flows.h"

namespace rc_net {
namespace {

// One wait under the limit; `timed_out` is the error when the limit passes first (the wait is
// then cancelled and has ended).
template <class T>
runtime::Task<runtime::Result<T>> within(std::chrono::milliseconds limit, runtime::Task<runtime::Result<T>> wait,
                                         const char* timed_out) {
  auto done = co_await runtime::timeout(limit, std::move(wait));
  // Two layers of result: an empty `done` means the limit passed, while an error of the wait
  // itself sits inside it and is passed on unchanged.
  if (!done) co_return runtime::error(timed_out);
  co_return std::move(*done);
}

}  // namespace

// Runs hello, config, offer and answer strictly in that order, and the first failure ends the
// flow. The limit applies to each wait separately: with 30 s, the config and the answer may take
// up to 30 s each. Opening the socket and sending are not covered by it.
runtime::Task<runtime::Result<MetSession>> host_by_code(std::string url, std::string code,
                                                        std::chrono::milliseconds wait_limit) {
  auto opened = co_await open_signal_socket(std::move(url));
  if (!opened) co_return std::move(opened).take_error();
  SignalSocket socket = std::move(*opened);

  const Msg hello = msg::Hello{"host", std::move(code)};
  auto sent_hello = co_await send_msg(socket, hello);
  if (!sent_hello) co_return std::move(sent_hello).take_error();

  auto ice_servers = co_await within(wait_limit, wait_config(socket), "timed out waiting for signaling config");
  if (!ice_servers) co_return std::move(ice_servers).take_error();

  // The offer is built from the servers in the config, so it cannot be prepared before that
  // message arrives.
  auto made = co_await host_offer(std::move(*ice_servers));
  if (!made) co_return std::move(made).take_error();

  const Msg offer = msg::Offer{made->sdp};
  auto sent_offer = co_await send_msg(socket, offer);
  if (!sent_offer) co_return std::move(sent_offer).take_error();

  // From here a failure drops the session with the socket; the caller never sees it.
  auto applied = co_await within(wait_limit, wait_and_apply_answer(socket, *made->session),
                                 "timed out waiting for the viewer to connect");
  if (!applied) co_return std::move(applied).take_error();

  (void)co_await close_signal_socket(socket);  // the rendezvous is done whatever the close gives
  // Success means the viewer's answer was applied, not that the peers are connected yet.
  co_return MetSession{std::move(made->session), std::move(made->events)};
}

// Mirrors the host flow, but a single limit covers config and offer together, since one wait
// collects both. The code is announced first, under the viewer role.
runtime::Task<runtime::Result<MetSession>> view_by_code(std::string url, std::string code,
                                                        std::chrono::milliseconds wait_limit) {
  auto opened = co_await open_signal_socket(std::move(url));
  if (!opened) co_return std::move(opened).take_error();
  SignalSocket socket = std::move(*opened);

  const Msg hello = msg::Hello{"viewer", std::move(code)};
  auto sent_hello = co_await send_msg(socket, hello);
  if (!sent_hello) co_return std::move(sent_hello).take_error();

  auto held = co_await within(wait_limit, wait_config_and_offer(socket), "timed out waiting for the host's offer");
  if (!held) co_return std::move(held).take_error();

  // Both parts are moved out of `held`, which must not be read afterwards.
  auto made = co_await viewer_answer(std::move(held->ice_servers), std::move(held->offer_sdp));
  if (!made) co_return std::move(made).take_error();

  const Msg answer = msg::Answer{made->sdp};
  auto sent_answer = co_await send_msg(socket, answer);
  // Until the answer is sent, a failure drops the new session along with the socket.
  if (!sent_answer) co_return std::move(sent_answer).take_error();

  (void)co_await close_signal_socket(socket);
  // The flow ends once the answer is sent; nothing here waits for the host to apply it.
  co_return MetSession{std::move(made->session), std::move(made->events)};
}

}  // namespace rc_net
