#pragma once
// What a peer connection is built from: its ICE servers, the transport policy, and the
// timings of the link supervision.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rtc {

// One STUN or TURN server: "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" or
// "turns:host[:port]", with the user name and password a TURN server asks for. "turns" entries are
// accepted but not used: the ICE library below has no TLS, and TURN must not go out in the clear to a
// server that was meant to be reached over TLS.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy {
  all,    // every candidate type may be used
  relay,  // only candidates relayed through a TURN server
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;

  // Link supervision: with nothing received from the peer for `disconnected_after` the
  // connection state turns to disconnected, and after `failed_after` to failed. SCTP
  // heartbeats keep a healthy idle link above both limits.
  std::chrono::milliseconds disconnected_after{5000};
  std::chrono::milliseconds failed_after{30000};
  // A connection that has both its descriptions but has not connected within this fails, whether
  // or not ICE found any candidate pair: browsers give up on such a connection after about as long.
  std::chrono::milliseconds connect_timeout{30000};

  // Fault injection for tests: called once for every datagram below DTLS (either
  // direction); returning true drops it. Empty in normal use.
  std::function<bool()> drop_datagram;
  // Fault injection for tests: called once for every RTP packet we send, after SRTP has protected it
  // (RTCP is not asked); returning true drops it. Empty in normal use.
  std::function<bool()> drop_rtp_packet;
};

}  // namespace rtc
