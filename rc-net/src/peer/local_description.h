// The last steps of an offer or an answer: set it as the local description and read it back once
// ICE gathering has finished, so the text carries every candidate (no trickle).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <rtc/peer_connection.h>
#include <runtime/task.h>

namespace rc_net::peer {

// The local description's SDP text, or nothing when the connection has none after gathering.
// The stack's errors are thrown unchanged. The gathering wait is asked for before the description
// is set, so its end cannot be missed.
inline runtime::Task<std::optional<std::string>> complete_local_description(std::shared_ptr<rtc::PeerConnection> pc,
                                                                           rtc::SessionDescription description) {
  auto gathered = pc->gathering_complete();
  co_await pc->set_local_description(std::move(description));
  co_await std::move(gathered);
  auto local = pc->local_description();
  if (!local) co_return std::nullopt;
  co_return local->sdp();
}

}  // namespace rc_net::peer
