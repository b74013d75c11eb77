// What the host's offer and the viewer's answer share: a peer connection built for the set-up and closed
// when the set-up fails or is abandoned, and the end of the set-up, where the local description is
// completed and the session is made from its parts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rtc/peer_connection.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "peer/local_description.h"
#include "peer/setup_guard.h"
#include "rc-net/peer_connection_factory.h"
#include "rc-net/session_setup.h"

namespace rc_net::peer {

// Sets `local` (the offer or the answer) and waits for the complete text, then installs the state
// handler (which closes the session at once when the transport failed before this point) and makes the
// session. The stack's errors are thrown unchanged.
inline runtime::Task<runtime::Result<SessionSetup>> finish_setup(std::shared_ptr<rtc::PeerConnection> pc,
                                                                 rtc::SessionDescription local, SessionParts parts,
                                                                 PeerEventReceiver events) {
  std::optional<std::string> sdp = co_await complete_local_description(pc, std::move(local));
  if (!sdp) co_return runtime::error("no local description");
  register_state_handler(*pc, parts.closed, parts.closed_notify);
  auto session = std::make_shared<Session>(std::move(parts));
  co_return SessionSetup{std::move(session), std::move(*sdp), std::move(events)};
}

// Builds the peer connection, runs `steps(pc, twcc_feedback)` (a task of the set-up) and closes the
// connection when they fail or are abandoned.
template <class Steps>
runtime::Task<runtime::Result<SessionSetup>> with_new_peer_connection(std::vector<rtc::IceServer> ice_servers,
                                                                      Steps steps) {
  auto built = co_await build_peer_connection(std::move(ice_servers));
  if (!built) co_return std::move(built).take_error();
  auto pc = built->peer_connection;
  auto set_up = steps(pc, std::move(built->twcc_feedback));
  co_return co_await closing_on_failure(std::move(pc), std::move(set_up));
}

}  // namespace rc_net::peer
