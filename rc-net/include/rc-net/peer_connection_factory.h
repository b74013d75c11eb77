// Every peer connection of either role is built here, with the program's fixed RTP features: the
// stack's default codecs and interceptors, our transport-wide feedback interceptor, the playout-delay
// extension unless RC_PLAYOUT_DELAY is "off", and transport-wide numbering of sent packets; then the ICE
// servers and the relay-only switch RC_FORCE_RELAY.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <rtc/configuration.h>
#include <rtc/peer_connection.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "rc-net/cc/twcc_feedback.h"
#include "rc-net/signal/msg.h"

namespace rc_net {

// One signalling ICE server in the peer connection's form: the URLs in their order, the user name and
// credential or empty texts when absent (the credential type is always a password).
rtc::IceServer to_rtc_ice_server(const IceServer& server);

// The ICE transport policy RC_FORCE_RELAY asks for, and the line to print for it.
struct RelayDecision {
  rtc::IceTransportPolicy policy = rtc::IceTransportPolicy::all;
  std::optional<std::string_view> line;  // without the line end; none when relay-only is off
};

// `raw` is the value of RC_FORCE_RELAY, empty when unset. Relay-only is on for exactly "1" or "true";
// then the policy is relay whether or not one of the servers has a URL starting with "turn".
RelayDecision relay_decision(std::optional<std::string_view> raw, const std::vector<rtc::IceServer>& ice_servers);

// A new peer connection and the transport-wide feedback queue its interceptor fills.
struct BuiltPeerConnection {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<TwccFeedback> twcc_feedback;
};

// Builds a peer connection on the calling task's executor. Reads RC_PLAYOUT_DELAY and RC_FORCE_RELAY
// anew and prints the relay line when relay-only is on. Fails with the stack's own text.
runtime::Task<runtime::Result<BuiltPeerConnection>> build_peer_connection(std::vector<rtc::IceServer> ice_servers);

}  // namespace rc_net
