#include <cstdio>

#include <fmt/core.h>

#include "rc-net/session.h"

namespace rc_net {
namespace {

void on_state(rtc::PeerConnectionState state, std::atomic<bool>& closed, runtime::Notify& closed_notify) {
  if (state != rtc::PeerConnectionState::failed && state != rtc::PeerConnectionState::closed) return;
  // The swap's old value makes the line and the wake-up happen once, whoever closes first.
  if (closed.exchange(true)) return;
  fmt::print(stderr, "[rc-net] transport {} -> session closed\n", rtc::to_string(state));
  closed_notify.notify_waiters();
}

}  // namespace

void register_state_handler(rtc::PeerConnection& peer_connection, std::shared_ptr<std::atomic<bool>> closed,
                            std::shared_ptr<runtime::Notify> closed_notify) {
  peer_connection.on_connection_state_change(
      [closed, closed_notify](rtc::PeerConnectionState state) { on_state(state, *closed, *closed_notify); });
  // A transport that failed before the callback was installed still ends the session: both states are
  // final, so reading the state once now catches what the callback could not have seen.
  on_state(peer_connection.connection_state(), *closed, *closed_notify);
}

}  // namespace rc_net
