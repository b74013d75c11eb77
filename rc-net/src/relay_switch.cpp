#include "rc-net/peer_connection_factory.h"

namespace rc_net {

RelayDecision relay_decision(std::optional<std::string_view> raw, const std::vector<rtc::IceServer>& ice_servers) {
  RelayDecision decision;
  if (!raw || (*raw != "1" && *raw != "true")) return decision;
  decision.policy = rtc::IceTransportPolicy::relay;
  for (const auto& server : ice_servers) {
    for (const auto& url : server.urls) {
      if (url.size() >= 4 && url.compare(0, 4, "turn") == 0) {
        decision.line = "[rc-net] RC_FORCE_RELAY=1 \u2014 relay (TURN) candidates only";
        return decision;
      }
    }
  }
  // Reported, not refused: the connection is built and fails when ICE finds no relayed pair.
  decision.line = "[rc-net] RC_FORCE_RELAY set but no turn: server in ICE config \u2014 connection cannot succeed";
  return decision;
}

}  // namespace rc_net
